// The Open-Meteo provider against a fake service on loopback: the forecast
// read into days and hours, the attribution with its marks and their limits,
// the answers that are failures, and the week-long reuse of an attribution.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

#include "FakeWeatherServer.h"
#include "weather/core/SkyHelpers.h"
#include "support/Json.h"
#include "weather/desktop/OpenMeteoProvider.h"
#include "support/Encoding.h"

namespace tovren {
namespace {

using namespace std::chrono_literals;
using Kind = SkyWeatherProviderError::Kind;

// This is 11:00 in Berlin, one hour ahead of UTC in winter. Berlin's midnight below is therefore
// 23:00Z on the day before, and the two lie 39,600 seconds or 11 hours apart.
const SystemTime kNow = *iso8601::parse("2026-03-01T10:00:00Z");
// Midnight in Berlin on 2026-03-01.
const std::int64_t kBerlinMidnight = 1772319600;

// A forecast answer: `days` days from Berlin's midnight and 48 hours.
std::string forecastBody(int days = 12) {
    // Each block holds parallel arrays: index i in every array describes the same day or hour.
    // Twelve days by default, two more than the provider asks for, so the tests can see it cut the
    // list.
    Json daily = {{"time", Json::array()},
                  {"weather_code", Json::array()},
                  {"temperature_2m_max", Json::array()},
                  {"precipitation_probability_max", Json::array()},
                  {"wind_gusts_10m_max", Json::array()}};
    for (int i = 0; i < days; ++i) {
        // Steps of 86,400 seconds stay on Berlin's midnights because the clocks do not change in
        // early March.
        daily["time"].push_back(kBerlinMidnight + i * 86400);
        daily["weather_code"].push_back(i == 0 ? 61 : 3);
        daily["temperature_2m_max"].push_back(8.25 + i);
        daily["precipitation_probability_max"].push_back(40);
        // The second day has no gust value, to show that a null becomes an absent field and not a
        // zero.
        daily["wind_gusts_10m_max"].push_back(i == 1 ? Json(nullptr) : Json(31.7));
    }
    Json hourly = {{"time", Json::array()},
                   {"weather_code", Json::array()},
                   {"temperature_2m", Json::array()},
                   {"precipitation_probability", Json::array()}};
    for (int i = 0; i < 48; ++i) {
        hourly["time"].push_back(kBerlinMidnight + i * 3600);
        // Odd hours are clear and even ones stormy, so a reading that is off by one hour shows up
        // in the condition.
        hourly["weather_code"].push_back(i % 2 ? 0 : 95);
        hourly["temperature_2m"].push_back(4.5);
        hourly["precipitation_probability"].push_back(5);
    }
    return Json{{"daily", daily}, {"hourly", hourly}}.dump();
}

// Just the place's own zone varies, so a test can pass one that does not exist.
SkyPlace berlin(const std::string& zone = "Europe/Berlin") {
    return {
        "Berlin",       "DE", 52.52, 13.41, zone, SkyPlaceSource::typed, "2026-03-01T09:00:00.000Z",
        "Europe/Berlin"};
}

class Provider : public ::testing::Test {
protected:
    void SetUp() override {
        server.route("/v1/forecast", [](const std::string&) {
            return test::FakeWeatherServer::reply(200, forecastBody());
        });
    }

    // Each call builds a new provider that has no attribution in memory yet; the reuse test
    // depends on this. Other mark paths can be passed to change what is downloaded.
    std::shared_ptr<OpenMeteoProvider> make(const std::string& light = "/marks/light.png",
                                            const std::string& dark = "/marks/dark.png") {
        SkySettings settings;
        settings.forecastBase = server.url();
        settings.markLightURL = server.url(light);
        settings.markDarkURL = server.url(dark);
        settings.legalURL = "https://open-meteo.com/en/terms";
        return OpenMeteoProvider::make(settings);
    }

    // Blocks until the provider answers. It also passes "Europe/Berlin" as the machine's zone, the
    // one days fall back to when the place's zone is unknown.
    static SkyWeatherOutcome fetch(OpenMeteoProvider& provider, const SkyPlace& place,
                                   SystemTime now = kNow,
                                   std::optional<SkyStoredAttribution> stored = std::nullopt) {
        auto promise = std::make_shared<std::promise<SkyWeatherOutcome>>();
        auto future = promise->get_future();
        provider.fetch(place, now, "Europe/Berlin", stored,
                       [promise](SkyWeatherOutcome outcome) { promise->set_value(outcome); });
        // A missing answer is recorded as a test failure after 20 s, so the test does not hang in
        // get().
        if (future.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return std::exception_ptr();
        }
        return future.get();
    }

    // Gives nullopt for a payload, so a table can use nullopt to mean success. An error of a
    // foreign type also gives nullopt but marks the test as failed.
    static std::optional<Kind> failure(const SkyWeatherOutcome& outcome) {
        const auto* error = std::get_if<std::exception_ptr>(&outcome);
        if (!error) return std::nullopt;
        try {
            std::rethrow_exception(*error);
        } catch (const SkyWeatherProviderError& e) {
            return e.kind();
        } catch (...) {
            ADD_FAILURE() << "not a provider error";
            return std::nullopt;
        }
    }

    test::FakeWeatherServer server;
};

TEST_F(Provider, ReadsTenDaysAndTheHoursToTheEndOfTheMachinesDay) {
    auto provider = make();
    const auto outcome = fetch(*provider, berlin());
    ASSERT_TRUE(std::holds_alternative<SkyWeatherPayload>(outcome));
    const auto& payload = std::get<SkyWeatherPayload>(outcome);
    ASSERT_EQ(payload.days.size(), 10u);
    // Code 61 reads as rain, and the probability of 40 percent is stored as the fraction 0.4.
    EXPECT_EQ(payload.days[0], (SkyDay{"2026-03-01", "rain", 8.25, 0.4, 31.7}));
    EXPECT_EQ(payload.days[1].date, "2026-03-02");
    EXPECT_EQ(payload.days[1].condition, "cloudy");
    EXPECT_FALSE(payload.days[1].maxGustKmh);
    // 10:00Z up to 23:00Z, the start of the next day in Berlin.
    ASSERT_EQ(payload.hours.size(), 13u);
    // The answer starts at 23:00Z the day before, so 10:00Z is index 11, an odd and therefore
    // clear hour. Indexes 11 to 23 give the 13 hours, the last at 22:00Z.
    EXPECT_EQ(payload.hours.front(), (SkyHour{"2026-03-01T10:00:00.000Z", "clear", 4.5, 0.05}));
    EXPECT_EQ(payload.hours.back().at, "2026-03-01T22:00:00.000Z");

    const auto& attribution = payload.attribution;
    EXPECT_EQ(attribution.kind, SkyAttribution::Kind::weatherkit);
    EXPECT_EQ(attribution.serviceName, "Open-Meteo");
    // The mark is embedded byte for byte as a data URL; the different sizes, 1000 and 2000, reveal
    // a swap of light and dark.
    EXPECT_EQ(attribution.markLight,
              "data:image/png;base64," + base64Encode(test::FakeWeatherServer::png(1000)));
    EXPECT_EQ(attribution.markDark,
              "data:image/png;base64," + base64Encode(test::FakeWeatherServer::png(2000)));
    EXPECT_EQ(attribution.legalURL, "https://open-meteo.com/en/terms");

    const auto targets = server.targets();
    // One forecast and two marks, requested in that order, which is what makes the indexes below
    // valid.
    ASSERT_EQ(targets.size(), 3u);
    // Coordinates go out with four decimals, and the slash in the zone name is percent-encoded.
    EXPECT_NE(targets[0].find("latitude=52.5200&longitude=13.4100"), std::string::npos);
    EXPECT_NE(targets[0].find("timezone=Europe%2FBerlin"), std::string::npos);
    EXPECT_NE(targets[0].find("forecast_days=10"), std::string::npos);
    EXPECT_EQ(targets[1], "/marks/light.png");  // the light mark first
    EXPECT_EQ(targets[2], "/marks/dark.png");
}

TEST_F(Provider, AnUnknownPlaceZoneUsesTheMachinesZoneForDays) {
    auto provider = make();
    // The outcome is not looked at: the test is about the zone written into the request.
    fetch(*provider, berlin("Mars/Olympus"));
    EXPECT_NE(server.targets().at(0).find("timezone=Europe%2FBerlin"), std::string::npos);
}

// The limit is inclusive: a mark of 50,000 bytes passes and one of 50,001 does not. A JPEG, a 304
// without a body and a 404 are refused as well.
TEST_F(Provider, MarksAreSmallPngsOrTheAttributionIsUnavailable) {
    // Eight days old, a day past the week of reuse, so the provider has to try a download before
    // it can fall back on this one.
    const SkyStoredAttribution old{
        SkyAttribution::service("Open-Meteo", "data:image/png;base64,b2xk",
                                "data:image/png;base64,b2xk", "https://open-meteo.com/en/terms"),
        SkyISO::string(kNow - std::chrono::hours(24 * 8))};
    struct Case {
        const char* light;
        const char* dark;
        bool stored;
        std::optional<Kind> failure;
        // Zero where the light mark fails, since the dark one is then not requested.
        std::size_t darkRequests;
    };
    const Case cases[] = {
        {"/marks/light.png", "/marks/50000.png", false, std::nullopt, 1},
        {"/marks/light.png", "/marks/50001.png", false, Kind::attributionUnavailable, 1},
        {"/marks/photo.jpg", "/marks/dark.png", false, Kind::attributionUnavailable, 0},
        {"/marks/unchanged.png", "/marks/dark.png", false, Kind::attributionUnavailable, 0},
        {"/marks/missing.png", "/marks/dark.png", false, Kind::attributionUnavailable, 0},
        // An old stored attribution stands in when the download fails.
        {"/marks/50001.png", "/marks/dark.png", true, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.light) + " " + c.dark);
        // A new server for each case starts the request counts at zero.
        test::FakeWeatherServer fresh;
        fresh.route("/v1/forecast", [](const std::string&) {
            return test::FakeWeatherServer::reply(200, forecastBody());
        });
        SkySettings settings;
        settings.forecastBase = fresh.url();
        settings.markLightURL = fresh.url(c.light);
        settings.markDarkURL = fresh.url(c.dark);
        auto provider = OpenMeteoProvider::make(settings);
        const auto outcome =
            fetch(*provider, berlin(), kNow, c.stored ? std::optional(old) : std::nullopt);
        EXPECT_EQ(failure(outcome), c.failure);
        EXPECT_EQ(fresh.count(c.dark), c.darkRequests);
        if (c.stored) {
            // The whole old attribution must come back, with no part of it replaced by the failed
            // download.
            EXPECT_EQ(std::get<SkyWeatherPayload>(outcome).attribution, old.attribution);
        }
    }
}

// Kinds depend on how far the exchange got: a 403 is an authorization failure, other bad statuses
// and unreadable bodies are server failures, and a connection that gives no HTTP answer is
// offline.
TEST_F(Provider, FailedAnswersAreClassified) {
    struct Case {
        const char* what;
        test::FakeWeatherServer::Route answer;
        Kind kind;
    };
    const Case cases[] = {
        {"refused", [](const std::string&) { return test::FakeWeatherServer::reply(403); },
         Kind::authorization},
        {"rate limited", [](const std::string&) { return test::FakeWeatherServer::reply(429); },
         Kind::server},
        {"server error", [](const std::string&) { return test::FakeWeatherServer::reply(503); },
         Kind::server},
        {"not modified", [](const std::string&) { return test::FakeWeatherServer::reply(304); },
         Kind::server},
        {"not JSON",
         [](const std::string&) { return test::FakeWeatherServer::reply(200, "<html>"); },
         Kind::server},
        {"no hourly block",
         [](const std::string&) { return test::FakeWeatherServer::reply(200, R"({"daily":{}})"); },
         Kind::server},
        {"connection dropped", [](const std::string&) { return std::optional<std::string>(""); },
         Kind::offline},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Replaces the route from SetUp, because the prefix is the same. The server is shared by
        // all the cases.
        server.route("/v1/forecast", c.answer);
        auto provider = make();
        // Taken before the fetch, so that the check below compares only what this case added.
        const std::size_t marks = server.count("/marks/");
        EXPECT_EQ(failure(fetch(*provider, berlin())), c.kind);
        EXPECT_EQ(server.count("/marks/"), marks);  // no attribution after a failed forecast
    }
    SkySettings closed;
    closed.forecastBase = "http://127.0.0.1:1";
    // A refused connection gives the same kind as a dropped one.
    EXPECT_EQ(failure(fetch(*OpenMeteoProvider::make(closed), berlin())), Kind::offline);
}

// A week is 7 * 86,400 = 604,800 seconds. At 604,799 the attribution is still reused; at 604,800
// it is downloaded again. A download adds two requests under "/marks/", hence 2, 2 and 4.
TEST_F(Provider, AnAttributionIsReusedForAWeek) {
    auto provider = make();
    fetch(*provider, berlin());
    EXPECT_EQ(server.count("/marks/"), 2u);
    fetch(*provider, berlin(), kNow + std::chrono::seconds(604799));
    EXPECT_EQ(server.count("/marks/"), 2u);
    fetch(*provider, berlin(), kNow + std::chrono::seconds(604800));
    EXPECT_EQ(server.count("/marks/"), 4u);

    // A stored attribution 5 days old stands for the 2 days it has left.
    auto second = make();
    // The new provider remembers nothing, so with the count still at 4 this attribution can only
    // have come from the argument.
    const SkyStoredAttribution stored{
        SkyAttribution::service("Open-Meteo", "data:image/png;base64,AA==",
                                "data:image/png;base64,AA==", "https://open-meteo.com/en/terms"),
        SkyISO::string(kNow - std::chrono::hours(24 * 5))};
    const auto reused = fetch(*second, berlin(), kNow, stored);
    EXPECT_EQ(std::get<SkyWeatherPayload>(reused).attribution, stored.attribution);
    // Nothing stored is passed this time, so the provider has kept the earlier one along with its
    // original age: 5 days plus 2 days less a second is 604,799 seconds, still within the week.
    fetch(*second, berlin(), kNow + std::chrono::hours(24 * 2) - 1s);
    EXPECT_EQ(server.count("/marks/"), 4u);
    // One second later the age is exactly a week, and both marks are fetched again.
    fetch(*second, berlin(), kNow + std::chrono::hours(24 * 2));
    EXPECT_EQ(server.count("/marks/"), 6u);
}

// Several codes can share a token, as 63 and 81 do with "rain", while 65 and 75 have heavier
// tokens of their own. Code 4 stands for those without a mapping, which must give "unknown" and
// not a neighbour's token.
TEST(OpenMeteo, ConditionTokens) {
    const std::pair<int, const char*> cases[] = {
        {0, "clear"},      {1, "mostlyClear"},   {2, "partlyCloudy"},     {3, "cloudy"},
        {45, "foggy"},     {53, "drizzle"},      {57, "freezingDrizzle"}, {63, "rain"},
        {65, "heavyRain"}, {67, "freezingRain"}, {71, "flurries"},        {73, "snow"},
        {75, "heavySnow"}, {81, "rain"},         {95, "thunderstorms"},   {99, "hail"},
        {4, "unknown"},
    };
    for (const auto& [code, token] : cases) {
        EXPECT_EQ(OpenMeteoProvider::conditionToken(code), token) << code;
    }
}

}  // namespace
}  // namespace tovren

// Place search over the fake geocoding API, and the engine driven end to end
// by the Open-Meteo pieces against the fake service.
#include <gtest/gtest.h>

#include <future>

#include "FakeWeatherServer.h"
#include "weather/core/SkyEngine.h"
#include "weather/core/SkyDeadline.h"
#include "weather/core/SkyFailure.h"
#include "weather/core/SkyFile.h"
#include "weather/core/SkyStore.h"
#include "weather/core/SkySystem.h"
#include "weather/desktop/OpenMeteoGeocoder.h"
#include "weather/desktop/OpenMeteoProvider.h"
#include "support/Clock.h"
#include "support/SerialQueue.h"

namespace tovren {
namespace {

using namespace std::chrono_literals;

// Six results, one more than a search returns. The third has no coordinate, so five placemarks
// become four candidates in the engine; D and E show that the other fields may be absent.
const char* kResults = R"({"results":[
  {"name":"Berlin","latitude":52.52437,"longitude":13.41053,"country_code":"DE",
   "country":"Germany","admin1":"Land Berlin","timezone":"Europe/Berlin"},
  {"name":"Berlin","latitude":44.46867,"longitude":-71.18508,"country_code":"US",
   "country":"United States","admin1":"New Hampshire","timezone":"America/New_York"},
  {"name":"Nowhere"},
  {"name":"D","latitude":1,"longitude":1},{"name":"E","latitude":1,"longitude":1},
  {"name":"F","latitude":1,"longitude":1}]})";

// Turns the callback into a blocking call. The promise lives on this stack frame, which get()
// keeps in place until the callback has delivered an outcome.
SkyOutcome<std::vector<SkyPlacemark>> search(OpenMeteoGeocoder& geocoder,
                                             const std::string& query) {
    std::promise<SkyOutcome<std::vector<SkyPlacemark>>> promise;
    auto future = promise.get_future();
    geocoder.search(query, [&](SkyOutcome<std::vector<SkyPlacemark>> outcome) {
        promise.set_value(std::move(outcome));
    });
    EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
    return future.get();
}

TEST(Geocoder, SearchReadsTheFirstFiveResults) {
    test::FakeWeatherServer server;
    server.route("/v1/search",
                 [](const std::string&) { return test::FakeWeatherServer::reply(200, kResults); });
    OpenMeteoGeocoder geocoder(server.url());
    const auto outcome = search(geocoder, "Berlin Mitte/Ost");
    // std::get throws when the outcome holds a failure instead, which fails the test.
    const auto& placemarks = std::get<std::vector<SkyPlacemark>>(outcome);
    ASSERT_EQ(placemarks.size(), 5u);
    EXPECT_EQ(placemarks[0], (SkyPlacemark{"Berlin", "Land Berlin", "Germany", "DE",
                                           "Europe/Berlin", SkyCoordinate{52.52437, 13.41053}}));
    EXPECT_FALSE(placemarks[2].coordinate);  // kept; the engine skips it
    // The space and the slash must both be percent-encoded. The fake ignores count=5 and sends six
    // results, so the size check above shows that the geocoder applies the limit itself.
    EXPECT_EQ(server.targets().at(0),
              "/v1/search?name=Berlin%20Mitte%2FOst&count=5&language=en&format=json");
}

// An answer without a "results" key is a successful search that found nothing; HTTP errors,
// unreadable bodies and a refused connection all come out as the one kind, offline.
TEST(Geocoder, EmptyAnswersAndFailures) {
    struct Case {
        const char* what;
        std::optional<std::string> answer;  // none: the port is closed
        std::optional<SkyGeocodeFailure::Kind> failure;
    };
    const Case cases[] = {
        {"no results", test::FakeWeatherServer::reply(200, R"({"generationtime_ms":0.5})"),
         std::nullopt},
        {"server error", test::FakeWeatherServer::reply(500), SkyGeocodeFailure::Kind::offline},
        {"rate limited", test::FakeWeatherServer::reply(429), SkyGeocodeFailure::Kind::offline},
        {"not JSON", test::FakeWeatherServer::reply(200, "oops"), SkyGeocodeFailure::Kind::offline},
        {"unreachable", std::nullopt, SkyGeocodeFailure::Kind::offline},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::FakeWeatherServer server;
        // Capturing the case by reference works because the table outlives the server, which is
        // rebuilt in each round.
        server.route("/v1/search", [&c](const std::string&) { return c.answer; });
        // A route that returns nullopt would hold the connection open, not refuse it, so the
        // unreachable case goes to port 1, where no listener is expected, and leaves the fake
        // server unused.
        OpenMeteoGeocoder geocoder(c.answer ? server.url() : "http://127.0.0.1:1");
        const auto outcome = search(geocoder, "Berlin");
        if (!c.failure) {
            EXPECT_TRUE(std::get<std::vector<SkyPlacemark>>(outcome).empty());
            continue;
        }
        try {
            // An exception of another type is not caught below and so fails the test.
            std::rethrow_exception(std::get<std::exception_ptr>(outcome));
        } catch (const SkyGeocodeFailure& failure) {
            EXPECT_EQ(failure.kind(), *c.failure);
        }
    }
}

// The engine with the Open-Meteo pieces: a search, a choice, a forecast; and
// a forecast that does not come within the deadline.
class Service : public ::testing::Test {
protected:
    // Answers each call at once, on the caller's thread, and has nothing to cancel. With no fix to
    // be had, a place can come only from a search.
    class NoLocation final : public LocationProviding {
    public:
        void status(std::function<void(SkyLocationStatus)> done) override {
            done({false, SkyAuthorization::notDetermined});
        }
        SkyCancel requestAuthorization(std::function<void(SkyAuthorization)> done) override {
            done(SkyAuthorization::notDetermined);
            return {};
        }
        SkyCancel requestFix(std::function<void(SkyOutcome<SkyCoordinate>)> done) override {
            done(
                std::make_exception_ptr(SkyLocationFailure(SkyLocationFailure::Kind::unavailable)));
            return {};
        }
    };

    void SetUp() override {
        server.route("/v1/search", [](const std::string&) {
            return test::FakeWeatherServer::reply(200, kResults);
        });
        // Both API bases and both marks point at the fake, so the forecast, the search and the
        // attribution are all served from loopback.
        SkySettings settings;
        settings.forecastBase = server.url();
        settings.geocodingBase = server.url();
        settings.markLightURL = server.url("/marks/light.png");
        settings.markDarkURL = server.url("/marks/dark.png");
        SkyEngine::Collaborators c;
        c.store = store;
        c.location = std::make_shared<NoLocation>();
        c.geocoder = std::make_shared<OpenMeteoGeocoder>(settings.geocodingBase);
        c.weatherProvider = OpenMeteoProvider::make(settings);
        // The hour in the forecast test's answer, 1772359200, is this same instant, so it is not
        // dropped as past.
        c.clock = std::make_shared<FakeClock>(*iso8601::parse("2026-03-01T10:00:00Z"));
        c.zone = SkyTimeZoneWatcher::make(nullptr, [] { return std::string("Europe/Berlin"); });
        // The engine gets a plain pointer. The queue is declared before the engine and is
        // therefore destroyed after it.
        c.timers = &timers;
        engine = std::make_unique<SkyEngine>(c, SkyTimeouts::standard());
    }

    // T has to be named at the call, since it cannot be deduced from a lambda. The callback shares
    // ownership of the promise, so the promise lasts as long as either side needs it.
    template <typename T>
    static SkyOutcome<T> wait(const std::function<void(SkyEngine::Done<T>)>& start) {
        auto promise = std::make_shared<std::promise<SkyOutcome<T>>>();
        auto future = promise->get_future();
        start([promise](SkyOutcome<T> outcome) { promise->set_value(std::move(outcome)); });
        EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
        return future.get();
    }

    // Leaves the engine with a chosen place, which the forecast tests need first. The token comes
    // from the search, so the two calls cannot be swapped.
    void chooseFirstBerlin() {
        auto found = wait<std::vector<SkyCandidate>>(
            [&](auto done) { engine->geocode("a1", "Berlin", 0, done); });
        const auto candidates = std::get<std::vector<SkyCandidate>>(found);
        // A failed ASSERT here returns from this helper only; the calling test goes on.
        ASSERT_EQ(candidates.size(), 4u);
        auto chosen = wait<SkyState>(
            [&](auto done) { engine->setLocation(candidates[0].token, 0, 0, done); });
        ASSERT_TRUE(std::holds_alternative<SkyState>(chosen));
    }

    test::FakeWeatherServer server;
    // The process id keeps test processes that run side by side out of each other's folder.
    std::shared_ptr<FileSkyStore> store = std::make_shared<FileSkyStore>(
        std::filesystem::temp_directory_path() / ("sky-service-" + std::to_string(::getpid())));
    ManualQueue timers;
    std::unique_ptr<SkyEngine> engine;

    void TearDown() override {
        // The engine goes first, so that it no longer uses the store when the folder is deleted.
        engine.reset();
        std::filesystem::remove_all(store->directory());
    }
};

// Follows one forecast from the HTTP answer to the stored record: codes 0 and 2 become "clear" and
// "partlyCloudy", and 52.52437, 13.41053 becomes a key with two decimals.
TEST_F(Service, SearchChooseAndForecast) {
    server.route("/v1/forecast", [](const std::string&) {
        return test::FakeWeatherServer::reply(
            200, R"({"daily":{"time":[1772319600],"weather_code":[0],"temperature_2m_max":[9.5],
                "precipitation_probability_max":[10],"wind_gusts_10m_max":[20]},
                "hourly":{"time":[1772359200],"weather_code":[2],"temperature_2m":[7],
                "precipitation_probability":[0]}})");
    });
    chooseFirstBerlin();
    auto weather = wait<SkyStoredWeather>([&](auto done) { engine->getWeather(done); });
    ASSERT_TRUE(std::holds_alternative<SkyStoredWeather>(weather));
    const auto& record = std::get<SkyStoredWeather>(weather);
    EXPECT_EQ(record.weather.placeKey, "52.52,13.41");
    EXPECT_EQ(record.weather.days.at(0).condition, "clear");
    EXPECT_EQ(record.weather.hours.at(0).condition, "partlyCloudy");
    EXPECT_EQ(record.weather.attribution.serviceName, "Open-Meteo");
    // The record must also have reached the disk, not just the callback.
    EXPECT_TRUE(std::filesystem::exists(store->fileURL()));
}

// Deadlines here run on the manual queue and move only when the test advances it; the 20 s wait is
// real time and merely bounds a hang.
TEST_F(Service, AForecastPastTheDeadlineTimesOutAndBacksOff) {
    server.route("/v1/forecast", [](const std::string&) { return std::nullopt; });
    chooseFirstBerlin();
    auto first = std::make_shared<std::promise<SkyOutcome<SkyStoredWeather>>>();
    auto future = first->get_future();
    // Called without wait(), which would block: the test has to act while the forecast is still
    // pending.
    engine->getWeather([first](auto outcome) { first->set_value(std::move(outcome)); });
    // Once the service holds the request, the deadline passes.
    ASSERT_TRUE(server.waitForCount("/v1/forecast", 1));
    engine->document();  // the engine has set its deadline
    // Advancing before the deadline was set would leave it unfired, which is why the two steps
    // above come first.
    timers.advance(15s);
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    const auto outcome = future.get();
    try {
        std::rethrow_exception(std::get<std::exception_ptr>(outcome));
    } catch (const SkyFailure& failure) {
        EXPECT_EQ(failure.code(), SkyErrorCode::unavailable);  // nothing stored to fall back on
    }
    auto state = wait<SkyState>([&](auto done) { engine->state(done); });
    EXPECT_EQ(std::get<SkyState>(state).weatherError, SkyWeatherErrorKind::offline);
    auto again = wait<SkyStoredWeather>([&](auto done) { engine->getWeather(done); });
    // The test has not moved the engine's clock since the failure, so the second getWeather must
    // finish without a new request.
    EXPECT_EQ(server.count("/v1/forecast"), 1u);  // held back for an hour
}

}  // namespace
}  // namespace tovren

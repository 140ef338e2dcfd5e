// The weather page bridge over a real engine with fake collaborators: the
// sender check, the message table, the replies, late replies after a new
// page load, and the openers.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "weather/core/SkyDeadline.h"
#include "weather/core/SkyFile.h"
#include "weather/core/SkySystem.h"
#include "weather/core/tests/SkyFakes.h"
#include "support/Json.h"
#include "weather/desktop/OpenMeteoProvider.h"
#include "weather/desktop/QAOfflineWeatherProvider.h"
#include "weather/desktop/SkyBridge.h"
#include "weather/desktop/SkyLaunch.h"
#include "weather/desktop/SkySettings.h"
#include "platform/BundleInfo.h"
#include "support/Clock.h"
#include "support/SerialQueue.h"

namespace tovren {
namespace {

using namespace std::chrono_literals;

// The bridge is told to expect this origin. The cases below show that the host is compared as
// written: localhost with the same port does not match 127.0.0.1.
const std::string kOrigin = "http://127.0.0.1:57123";

// The fakes belong to the fixture, not to the bridge, so a test can fill the store, drop the
// bridge and call make() again to get a new engine over the same stored bytes. Each test calls
// make() itself, because what the store holds at that moment decides the state the engine starts
// from.
class Bridge : public ::testing::Test {
protected:
    // Builds an engine and a bridge over the fixture's fakes. Without a provider the engine has no
    // weather source, so the state says "none" and getWeather answers "unavailable". The clock and
    // the zone are given here so that results do not depend on the machine running the test.
    void make(std::shared_ptr<WeatherProviding> provider = nullptr) {
        SkyEngine::Collaborators c;
        c.store = store;
        c.location = location;
        c.geocoder = geocoder;
        c.weatherProvider = std::move(provider);
        c.clock = std::make_shared<FakeClock>(*iso8601::parse("2026-03-01T10:00:00Z"));
        c.zone = SkyTimeZoneWatcher::make(nullptr, [] { return std::string("Europe/Berlin"); });
        c.temperatureUnit = [] { return std::string("C"); };
        // The engine gets a bare pointer to the fixture's queue, so the fixture has to outlive the
        // engine.
        c.timers = &timers;
        auto engine = std::make_shared<SkyEngine>(c, SkyTimeouts::standard());
        SkyBridge::Options options;
        options.expectedOrigin = kOrigin;
        // The member is read when the callback runs, so a test can change currentURL after make()
        // and the bridge sees the new page.
        options.currentURL = [this] { return currentURL; };
        options.openURL = [this](const std::string& url) { opened.push_back(url); };
        options.openLocationSettings = [this] { ++settingsOpened; };
        bridge = std::make_shared<SkyBridge>(engine, options, main);
    }
    // The bridge's callbacks capture this, so the fixture lets go of it while the members they use
    // still exist.
    void TearDown() override { bridge.reset(); }

    // Posts a message and waits for its one reply.
    PageReply post(const Json& body, PageFrame frame = {true, kOrigin},
                   const std::function<void()>& whileWaiting = nullptr) {
        // A list and not a single slot, so that a second reply to one message makes the count two
        // and fails the check below.
        std::vector<PageReply> replies;
        bridge->receive({"tovrenSky", body, frame},
                        [&](PageReply reply) { replies.push_back(std::move(reply)); });
        // The queued work runs first, so that the request can go out before the callback plays the
        // outside world, for example by answering a search.
        if (whileWaiting) {
            main.runUntilIdle();
            whileWaiting();
        }
        // The loop ends at the first reply or after 100 rounds, so a message that is never
        // answered fails the test and does not hang it.
        for (int i = 0; i < 100 && replies.empty(); ++i) main.runUntilIdleOrWait(100ms);
        // Gives a surplus second reply the chance to arrive before the count is checked.
        main.runUntilIdle();
        EXPECT_EQ(replies.size(), 1u);
        return replies.empty() ? PageReply::failure("(no reply)") : replies[0];
    }
    // Brings both outcomes into one string that a test can compare in a single step. dump() writes
    // no spaces, which is why the expected text is exactly {"ok":true}.
    static std::string text(const PageReply& reply) {
        return reply.ok() ? reply.value->get().dump() : "error:" + reply.error;
    }

    std::shared_ptr<test::MemoryStore> store = std::make_shared<test::MemoryStore>();
    std::shared_ptr<test::FakeLocation> location = std::make_shared<test::FakeLocation>();
    std::shared_ptr<test::FakeGeocoder> geocoder = std::make_shared<test::FakeGeocoder>();
    ManualQueue timers;
    ManualQueue main;
    std::optional<std::string> currentURL = kOrigin + "/index.html";
    std::vector<std::string> opened;
    int settingsOpened = 0;
    std::shared_ptr<SkyBridge> bridge;
};

// The first post succeeds with a good sender, so the refusals that follow come from the frame or
// the page URL and not from the message.
TEST_F(Bridge, OnlyTheMainFrameOfTheApplicationsPageIsTrusted) {
    make();
    const Json getState = {{"v", 1}, {"op", "getState"}};
    EXPECT_TRUE(post(getState).ok());
    struct Case {
        const char* what;
        PageFrame frame;
        std::optional<std::string> url;
    };
    // The first three rows spoil only the frame and the last two only the page URL, which shows
    // that neither check stands in for the other.
    const Case cases[] = {
        {"sub-frame", {false, kOrigin}, kOrigin + "/"},
        {"frame of another origin", {true, "http://127.0.0.1:9"}, kOrigin + "/"},
        {"frame of an opaque origin", {true, "null"}, kOrigin + "/"},
        {"view showing another page", {true, kOrigin}, "http://localhost:57123/"},
        {"no web view", {true, kOrigin}, std::nullopt},
    };
    for (const Case& c : cases) {
        currentURL = c.url;
        EXPECT_EQ(text(post(getState, c.frame)), "error:invalid") << c.what;
    }
}

TEST_F(Bridge, MessagesOutsideTheTableAreInvalid) {
    make();
    // One character over the limit: 101 is refused here, while the next test sends an attempt of
    // 100 characters and gets an answer from the engine.
    const std::string long101(101, 'a');
    // The rows with true, 1.5 and -1 hold the bridge to checking the type and range of a number
    // before it uses it; 1.5 would otherwise turn into 1 when read as an integer.
    const Json cases[] = {
        {{"v", 1}, {"op", "getState"}, {"extra", 1}},
        {{"op", "getState"}},
        {{"v", true}, {"op", "getState"}},
        {{"v", 2}, {"op", "getState"}},
        {{"v", 1}, {"op", "dance"}},
        {{"v", 1}, {"op", "locate"}, {"attempt", long101}},
        {{"v", 1}, {"op", "locate"}, {"attempt", ""}},
        {{"v", 1}, {"op", "setLocation"}, {"token", "t"}, {"expectRev", -1}},
        {{"v", 1}, {"op", "setLocation"}, {"token", "t"}, {"expectRev", 1.5}},
        {{"v", 1}, {"op", "clearLocation"}, {"expectRev", true}},
        Json::array(),
    };
    for (const Json& body : cases) EXPECT_EQ(text(post(body)), "error:invalid") << body.dump();
    // The refused locate messages must not have asked for a location fix.
    EXPECT_EQ(location->fixes.count(), 0);
}

TEST_F(Bridge, RepliesCarryTheEngineAnswers) {
    make();
    const Json state = post({{"v", 1}, {"op", "getState"}}).value.value();
    EXPECT_EQ(state["rev"], 0);
    EXPECT_EQ(state["weather"], "none");
    EXPECT_EQ(state["macTimeZone"], "Europe/Berlin");

    // Authorization is still granted here, yet the reply names the services, so the switched-off
    // service decides.
    location->set({false, SkyAuthorization::authorized});
    EXPECT_EQ(text(post({{"v", 1}, {"op", "locate"}, {"attempt", std::string(100, 'a')}})),
              "error:services-off");
    // Cancelling an attempt that was never started is answered as a success.
    EXPECT_EQ(text(post({{"v", 1}, {"op", "cancelLocate"}, {"attempt", "x"}})), R"({"ok":true})");
    EXPECT_EQ(text(post({{"v", 1}, {"op", "getWeather"}})), "error:unavailable");

    // A stale revision is a value carrying the current state.
    SkyFile file;
    // The stored revision is 3 and the message below expects 0, so the write is refused as stale.
    // The reply still counts as ok, and the page can read the current revision from it.
    file.rev = 3;
    store->bytes = SkyFileCodec::encode(file);
    bridge.reset();
    make();
    const PageReply stale =
        post({{"v", 1}, {"op", "setLocation"}, {"token", "t"}, {"expectRev", 0}});
    ASSERT_TRUE(stale.ok());
    EXPECT_EQ(stale.value->get()["error"], "stale-rev");
    EXPECT_EQ(stale.value->get()["state"]["rev"], 3);

    // The geocode reply waits for the search, so the search has to be answered from inside post().
    const PageReply found =
        post({{"v", 1}, {"op", "geocode"}, {"attempt", "a"}, {"query", "Berlin"}}, {true, kOrigin},
             [this] {
                 // A failed ASSERT in a lambda leaves only the lambda; post() then goes on to its
                 // own reply check.
                 ASSERT_TRUE(geocoder->searches.waitForCount(1));
                 geocoder->searches.answer(
                     std::vector<SkyPlacemark>{{"Berlin", std::nullopt, "Germany", "DE",
                                                "Europe/Berlin", SkyCoordinate{52.52, 13.41}}});
             });
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found.value->get()["attempt"], "a");
    const Json candidate = found.value->get()["results"][0];
    EXPECT_EQ(candidate["place"]["region"], "DE");
    // The page names the place by the candidate's token alone. Expecting 3 matches the stored
    // revision, so the write goes through and the revision becomes 4.
    const PageReply chosen =
        post({{"v", 1}, {"op", "setLocation"}, {"token", candidate["token"]}, {"expectRev", 3}});
    EXPECT_EQ(chosen.value->get()["rev"], 4);
    EXPECT_EQ(chosen.value->get()["place"]["name"], "Berlin");
}

TEST_F(Bridge, ASuccessAfterANewPageLoadIsCancelledAFailureIsNot) {
    make();
    const Json geocode = {{"v", 1}, {"op", "geocode"}, {"attempt", "a"}, {"query", "Berlin"}};
    // Counts over both rounds because the fake's count keeps growing: the first round waits for
    // one search, the second for two.
    int searches = 0;
    for (bool fails : {false, true}) {
        const PageReply reply = post(geocode, {true, kOrigin}, [&] {
            ASSERT_TRUE(geocoder->searches.waitForCount(++searches));
            ++bridge->documentGeneration;  // the web view started a navigation
            if (fails) {
                geocoder->searches.answer(
                    std::make_exception_ptr(SkyGeocodeFailure(SkyGeocodeFailure::Kind::notFound)));
            } else {
                geocoder->searches.answer(std::vector<SkyPlacemark>{});
            }
        });
        EXPECT_EQ(text(reply), fails ? "error:not-found" : "error:cancelled");
    }
}

TEST_F(Bridge, OpenersAndTheSecureAttributionPage) {
    make();
    EXPECT_EQ(text(post({{"v", 1}, {"op", "openLocationSettings"}})), R"({"ok":true})");
    EXPECT_EQ(settingsOpened, 1);
    // Nothing is stored yet, so there is no attribution page to open.
    EXPECT_EQ(text(post({{"v", 1}, {"op", "openAttribution"}})), "error:unavailable");

    // The first two links differ only in their scheme, so the refusal of the second is due to http
    // and not to the host.
    for (const char* legal : {"https://open-meteo.com/en/terms", "http://open-meteo.com/en/terms",
                              "file:///etc/passwd", "javascript:alert(1)"}) {
        SkyFile file;
        file.attribution = SkyStoredAttribution{SkyAttribution::service("S", "", "", legal), "x"};
        store->bytes = SkyFileCodec::encode(file);
        bridge.reset();
        opened.clear();
        make();
        const bool secure = std::string(legal).starts_with("https:");
        EXPECT_EQ(text(post({{"v", 1}, {"op", "openAttribution"}})),
                  secure ? R"({"ok":true})" : "error:unavailable")
            << legal;
        main.runUntilIdle();
        // Comparing the whole list also proves that a refused link was not opened in spite of the
        // error reply.
        EXPECT_EQ(opened, secure ? std::vector<std::string>{legal} : std::vector<std::string>{});
    }
}

TEST_F(Bridge, TheOfflineTestProviderFailsEveryFetchAsOffline) {
    SkyFile file;
    file.rev = 1;
    // A stored place is needed so that the engine has something to fetch weather for.
    file.placeGen = 1;
    file.place = SkyPlace{"Berlin",
                          std::nullopt,
                          52.52,
                          13.41,
                          "Europe/Berlin",
                          SkyPlaceSource::typed,
                          "2026-03-01T09:00:00.000Z",
                          "Europe/Berlin"};
    store->bytes = SkyFileCodec::encode(file);
    make(std::make_shared<QAOfflineWeatherProvider>());
    // The reply is the same as without a provider. Only the state tells the two apart: it names a
    // source and gives "offline" as the error.
    EXPECT_EQ(text(post({{"v", 1}, {"op", "getWeather"}})), "error:unavailable");
    const Json state = post({{"v", 1}, {"op", "getState"}}).value.value();
    EXPECT_EQ(state["weather"], "weatherkit");
    EXPECT_EQ(state["weatherError"], "offline");
}

TEST(SkyLaunch, TheForecastSourceOfALaunch) {
    const SkySettings none = SkySettings::fromBundle(BundleInfo());
    EXPECT_FALSE(none.hasWeatherService());
    const SkySettings configured = SkySettings::fromBundle(BundleInfo(
        Json{{"TovrenSkyForecastURL", "http://127.0.0.1:9"}, {"TovrenSkyLegalURL", ""}}));
    EXPECT_TRUE(configured.hasWeatherService());
    EXPECT_EQ(configured.legalURL, "https://open-meteo.com/en/terms");  // empty keeps the default

    // With no service configured and no test run there is no provider at all, the same case as
    // make() without an argument.
    EXPECT_FALSE(SkyLaunch::chooseProvider(false, false, none));
    EXPECT_TRUE(std::dynamic_pointer_cast<QAOfflineWeatherProvider>(
        SkyLaunch::chooseProvider(true, true, configured)));
    // The offline flag counts only in a test run.
    EXPECT_TRUE(std::dynamic_pointer_cast<OpenMeteoProvider>(
        SkyLaunch::chooseProvider(false, true, configured)));
    // The offline provider needs no configured service.
    EXPECT_TRUE(std::dynamic_pointer_cast<QAOfflineWeatherProvider>(
        SkyLaunch::chooseProvider(true, true, none)));
}

}  // namespace
}  // namespace tovren

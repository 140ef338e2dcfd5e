// Weather end to end: the stand-in page searches a place, chooses it and asks
// for the forecast through the "tovrenSky" bridge of a launched delegate,
// against a fake Open-Meteo on loopback, and shows it; and the weather
// self-check of the built application asks the same fake service.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <fstream>
#include <list>
#include <nlohmann/json.hpp>

#include "InProcessShellTest.h"
#include "ShellLaunch.h"
#include "ShellTestSupport.h"
#include "server/ServerSettings.h"
#include "server/StaticServer.h"
#include "shell/AppDelegate.h"
#include "shell/PageWebView.h"
#include "shell/WaitingPage.h"
#include "weather/desktop/tests/FakeWeatherServer.h"
#include "support/AtomicFile.h"
#include "support/Crypto.h"
#include "testkit/FreePort.h"
#include "testkit/ScopedVariable.h"
#include "testkit/TempFolder.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A path fixed at build time; the self-check test copies this bundle instead of running it in
// place.
const fs::path kSkyBundle = TOVREN_TEST_BUNDLE;

// Berlin's midnight on the day the forecast starts, and ten days from it.
std::string forecast() {
    // Integer division drops the time of day, leaving a whole number of days since the epoch in
    // seconds: 1000000 / 86400 * 86400 gives 11 * 86400 = 950400.
    const std::int64_t start = std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count() /
                               86400 * 86400;
    // Parallel arrays: index i means the same day in all five, so the loop below must append to
    // each of them on every pass.
    Json daily = {{"time", Json::array()},
                  {"weather_code", Json::array()},
                  {"temperature_2m_max", Json::array()},
                  {"precipitation_probability_max", Json::array()},
                  {"wind_gusts_10m_max", Json::array()}};
    for (int i = 0; i < 10; ++i) {
        daily["time"].push_back(start + i * 86400);
        // Only the first day gets code 61. The page test looks for "rain, 11 °C" on that day,
        // which comes from this code and the 11.4 below.
        daily["weather_code"].push_back(i == 0 ? 61 : 0);
        daily["temperature_2m_max"].push_back(11.4);
        daily["precipitation_probability_max"].push_back(70);
        daily["wind_gusts_10m_max"].push_back(40);
    }
    // The hourly arrays are present but stay empty; the ten days come from the daily part alone.
    Json hourly = {{"time", Json::array()},
                   {"weather_code", Json::array()},
                   {"temperature_2m", Json::array()},
                   {"precipitation_probability", Json::array()}};
    return Json{{"daily", daily}, {"hourly", hourly}}.dump();
}

// The coordinates carry five decimals on purpose of the key check: 52.52437 and 13.41053 become
// "52.52,13.41". The page's label is put together from name, admin1 and country_code.
const char* kPlaces = R"({"results":[{"name":"Berlin","latitude":52.52437,"longitude":13.41053,
  "country_code":"DE","country":"Germany","admin1":"Land Berlin","timezone":"Europe/Berlin"}]})";

// The forecast is built anew inside the handler for each request, so its first day follows the
// clock at that moment. The search answers Berlin whatever was asked.
void serveWeather(test::FakeWeatherServer& server) {
    server.route("/v1/forecast", [](const std::string&) {
        return test::FakeWeatherServer::reply(200, forecast());
    });
    server.route("/v1/search",
                 [](const std::string&) { return test::FakeWeatherServer::reply(200, kPlaces); });
}

class SkyPage : public test::InProcessShellTest {
protected:
    void SetUp() override {
        InProcessShellTest::SetUp();
        // A skip in the base class returns only from the base's SetUp, so without this check the
        // set-up would go on here.
        if (IsSkipped()) return;
        serveWeather(weather_);
        AppSettings settings = test::shellTestSettings(temp_.path(), variables_);
        appURL_ = test::appURLOf(settings);
        // The server and the launch context must get the same secret, so it is made once and
        // handed to both.
        const std::string secret = StaticServer::makePageSecret();
        server_ = test::startShellServer(settings, secret);
        ASSERT_TRUE(server_);

        settings.flags.isolated = true;
        LaunchContext context = test::shellLaunchContext(settings, secret, server_.get());
        // These entries must be in place before the context is moved into the delegate. Forecast
        // and search share the fake server's base address and are told apart by path.
        context.info = BundleInfo(Json{{"TovrenSkyForecastURL", weather_.url()},
                                       {"TovrenSkyGeocodingURL", weather_.url()},
                                       {"TovrenSkyMarkLightURL", weather_.url("/marks/light.png")},
                                       {"TovrenSkyMarkDarkURL", weather_.url("/marks/dark.png")}});
        context.bundleCanNotify = false;
        delegate_ = std::make_unique<AppDelegate>(std::move(context));
        application_ = test::registerApplication(*delegate_, "com.quelvarion.TovrenWeb.SkyTests");
        delegate_->applicationDidFinishLaunching();
        ASSERT_TRUE(test::waitForStandIn(*delegate_->webView(), appURL_));
    }

    // The value of a page script, as JSON text.
    std::optional<std::string> page(const std::string& body) {
        // Being JSON text, a string result keeps its quotes while a number has none: "Berlin"
        // against 10.
        return test::runInPage(*delegate_->webView(), body);
    }

    test::FakeWeatherServer weather_;
    testkit::TempFolder temp_{"tovren-sky-page-"};
    std::list<testkit::ScopedVariable> variables_;
    std::string appURL_;
};

TEST_F(SkyPage, ThePageAsksForTheWeatherAndShowsIt) {
    const Json weather = test::runInPageJson(*delegate_->webView(),
                                             "return await tovrenStandIn.showWeather('Berlin');");
    // A failed call comes back as a JSON string rather than an object, so this stops the test and
    // prints that text.
    ASSERT_TRUE(weather.is_object()) << weather.dump();
    EXPECT_EQ(weather["placeKey"], "52.52,13.41");
    EXPECT_EQ(weather["days"].size(), 10u);
    EXPECT_EQ(weather["attribution"]["serviceName"], "Open-Meteo");

    // The raw string needs the x delimiter because the expected text itself contains a closing
    // parenthesis followed by a quote.
    EXPECT_EQ(page("return document.getElementById('weather-place').textContent;"),
              R"x("Berlin (Land Berlin, DE)")x");
    const auto days = page("return document.getElementById('weather-days').children.length;");
    EXPECT_EQ(days, "10");
    const auto first =
        page("return document.getElementById('weather-days').firstChild.textContent;");
    ASSERT_TRUE(first);
    EXPECT_NE(first->find(": rain, 11 °C"), std::string::npos) << *first;
    // The prefix "data:image/png;base64," is exactly 22 characters long; it shows that the page
    // got the image's bytes inline, not a link to load.
    EXPECT_EQ(page("return document.querySelector('#weather-attribution img').src.slice(0, 22);"),
              R"x("data:image/png;base64,")x");

    // The choice and the forecast are in the weather file.
    const auto stored = readWholeFile(temp_.path() / "data" / "sky" / "sky.json");
    ASSERT_EQ(stored.status, FileRead::Status::ok);
    EXPECT_NE(stored.bytes.find(R"("name":"Berlin")"), std::string::npos);
    EXPECT_EQ(weather_.count("/v1/forecast"), 1u);

    // A second request is served from the fresh copy.
    test::runInPageJson(*delegate_->webView(), "return await tovrenStandIn.showWeather(null);");
    // The count is still the 1 from the first request, so nothing new reached the forecast route.
    EXPECT_EQ(weather_.count("/v1/forecast"), 1u);
}

TEST(SkySelfCheckProcess, AsksTheConfiguredForecastService) {
    test::FakeWeatherServer weather;
    serveWeather(weather);
    testkit::TempFolder home("tovren-sky-selfcheck-");
    const fs::path bundle = home.path() / "Tovren.app";
    // The test rewrites Info.plist, so it works on a copy and leaves the built bundle as it was.
    fs::copy(kSkyBundle, bundle, fs::copy_options::recursive);
    // The text goes in unescaped, so it must not contain characters that are special in XML.
    const auto key = [](const std::string& name, const std::string& text) {
        return "<key>" + name + "</key><string>" + text + "</string>";
    };
    // The temporary stream closes at the end of this statement, so the whole file is on disk
    // before the child reads it. The process id keeps the identifier apart from that of a test
    // running in parallel.
    std::ofstream(bundle / "Contents" / "Info.plist", std::ios::trunc)
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        << key("CFBundleIdentifier",
               "com.quelvarion.TovrenWeb.skytest" + std::to_string(::getpid()))
        << key("TovrenSkyForecastURL", weather.url())
        << key("TovrenSkyMarkLightURL", weather.url("/marks/light.png"))
        << key("TovrenSkyMarkDarkURL", weather.url("/marks/dark.png")) << "</dict></plist>\n";
    // Removing the inherited variables keeps the machine's own data folder and port settings from
    // reaching the child.
    const std::map<std::string, std::optional<std::string>> environment = {
        {"HOME", home.path().string()},
        {"XDG_DATA_HOME", std::nullopt},
        {"TOVREN_DATA_DIR", std::nullopt},
        {"TOVREN_PORT", std::nullopt}};
    {
        test::Child child(bundle / "Contents" / "MacOS" / "Tovren", {"--sky-selfcheck"},
                          environment);
        // A timeout or a signal yields nullopt, which differs from 0 and so fails here too.
        EXPECT_EQ(child.waitForExit(30s), 0) << child.err();
        EXPECT_EQ(child.out(), "WeatherKit forecast OK\n");
    }
    EXPECT_EQ(weather.count("/v1/forecast"), 1u);
    const auto target = weather.targets().at(0);
    // The coordinates are sent with four decimals, so 51.48 appears as 51.4800.
    EXPECT_NE(target.find("latitude=51.4800&longitude=0.0000"), std::string::npos) << target;

    // From here the forecast route answers 500, so the same bundle and environment now take the
    // failure path: status 4 and a message on standard error.
    weather.route("/v1/forecast",
                  [](const std::string&) { return test::FakeWeatherServer::reply(500); });
    test::Child failing(bundle / "Contents" / "MacOS" / "Tovren", {"--sky-selfcheck"}, environment);
    EXPECT_EQ(failing.waitForExit(30s), 4);
    EXPECT_TRUE(failing.err().starts_with("WeatherKit selfcheck failed: ")) << failing.err();
}

}  // namespace
}  // namespace tovren

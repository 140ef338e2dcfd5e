// The blocker's desktop services with the desktop's facts injected: access
// words and their memory, the browser request, the other browsers, the
// person's flagged browser entry, the login item and the settings file.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <set>

#include "blocker/desktop/AutostartLoginItem.h"
#include "blocker/desktop/BrowserFlagEntry.h"
#include "blocker/desktop/DesktopBlockerSystem.h"
#include "blocker/desktop/KeyValueSettings.h"
#include "testkit/ScopedVariable.h"
#include "testkit/TempFolder.h"

namespace tovren {
namespace {

using Status = BrowserAccess::Status;

class ScriptedAccess final : public BrowserAccess {
public:
    std::vector<Status> answers;  // the last one repeats
    int checks = 0;
    int enabled = 0;
    Status check(const DesktopBrowser&) override {
        const Status s = answers[std::min<std::size_t>(checks, answers.size() - 1)];
        ++checks;
        return s;
    }
    void enable() override { ++enabled; }
};

class DesktopSystem : public ::testing::Test {
protected:
    std::string ask(SupportedBrowser browser) {
        std::promise<std::string> word;
        system().requestPermission(browser, [&](std::string w) { word.set_value(std::move(w)); });
        return word.get_future().get();
    }
    std::vector<BrowserPermission> browsers() {
        std::promise<std::vector<BrowserPermission>> list;
        system().browsers([&](auto found) { list.set_value(std::move(found)); });
        return list.get_future().get();
    }
    DesktopBlockerSystem& system() {
        if (!system_) {
            DesktopBlockerSystem::Desktop desktop;
            desktop.installed = [this](const std::string& id) { return installed.count(id) > 0; };
            desktop.access = access;
            desktop.launch = [this](const std::string& id) {
                launched.push_back(id);
                return launchWorks;
            };
            desktop.prepare = [this](const DesktopBrowser&, const std::string& id) {
                prepared.push_back(id);
            };
            desktop.running = [this](const DesktopBrowser&) {
                if (!runningNow && launchWorks && !launched.empty() && ++runChecks > startsAfter)
                    runningNow = true;
                return runningNow;
            };
            desktop.scanApps = [](auto completion) { completion({}); };
            desktop.sleep = [this](std::chrono::milliseconds) { ++sleeps; };
            system_ = std::make_unique<DesktopBlockerSystem>(std::move(desktop), settings, login);
        }
        return *system_;
    }

    testkit::TempFolder temp{"tovren-blocker-system-"};
    std::set<std::string> installed;
    std::shared_ptr<ScriptedAccess> access = std::make_shared<ScriptedAccess>();
    std::shared_ptr<KeyValueSettings> settings =
        std::make_shared<KeyValueSettings>(temp / "config/settings.ini");
    std::shared_ptr<QALoginItem> login = std::make_shared<QALoginItem>();
    std::vector<std::string> launched;
    std::vector<std::string> prepared;
    bool launchWorks = true;
    int startsAfter = 0;  // running after this many checks once launched
    int runChecks = 0;
    bool runningNow = false;
    int sleeps = 0;
    std::unique_ptr<DesktopBlockerSystem> system_;
};

TEST_F(DesktopSystem, AccessWordsAndWhatIsRemembered) {
    struct Case {
        Status status;
        bool ask;
        std::optional<std::string> stored;
        std::string word;
        std::optional<std::string> storedAfter;
    };
    const std::vector<Case> cases = {
        {Status::granted, false, std::nullopt, "granted", "granted"},
        {Status::accessibilityOff, false, "granted", "denied", "denied"},
        // Accessibility off before anyone asked is not a refusal yet.
        {Status::accessibilityOff, false, std::nullopt, "not-asked", "not-asked"},
        {Status::accessibilityOff, true, "not-asked", "denied", "denied"},
        {Status::notExposed, true, std::nullopt, "denied", "denied"},
        {Status::error, false, "granted", "error", "error"},
        // Not running: the last decision stands and nothing is written.
        {Status::notRunning, false, std::nullopt, "not-asked", std::nullopt},
        {Status::notRunning, false, "granted", "granted", "granted"},
        {Status::notRunning, true, "denied", "error", "denied"},
    };
    int n = 0;
    for (const auto& c : cases) {
        testkit::TempFolder folder{"tovren-words-"};
        settings = std::make_shared<KeyValueSettings>(folder / "settings.ini");
        if (c.stored) settings->set("blocker.permission.chrome", *c.stored);
        access->answers = {c.status};
        system_.reset();
        EXPECT_EQ(system().permission(SupportedBrowser::chrome, c.ask), c.word) << n;
        EXPECT_EQ(settings->get("blocker.permission.chrome"), c.storedAfter) << n;
        ++n;
    }
    // An asking check of a browser that never comes up gives up after 5 s
    // of 0.2-second steps.
    EXPECT_EQ(sleeps, DesktopBlockerSystem::steps);
}

// Access granted before, accessibility found off (a new session where
// nothing kept the switch): listing the browsers switches it on again, and
// the word follows what the browser then shows; other words leave it off.
TEST_F(DesktopSystem, GrantedAccessSwitchesAccessibilityOnAgain) {
    struct Case {
        std::optional<std::string> stored;
        std::vector<Status> answers;
        int enabled;
        std::string word;
    };
    const std::vector<Case> cases = {
        // Not running yet: it will show itself once started.
        {"granted", {Status::accessibilityOff, Status::notRunning}, 1, "granted"},
        // Started before the switch: it must be restarted once.
        {"granted", {Status::accessibilityOff, Status::notExposed}, 1, "denied"},
        // Shows itself at once (as Firefox does).
        {"granted", {Status::accessibilityOff, Status::granted}, 1, "granted"},
        {"denied", {Status::accessibilityOff}, 0, "denied"},
        {std::nullopt, {Status::accessibilityOff}, 0, "not-asked"},
    };
    installed = {"chromium.desktop"};
    int n = 0;
    for (const auto& c : cases) {
        testkit::TempFolder folder{"tovren-regrant-"};
        settings = std::make_shared<KeyValueSettings>(folder / "settings.ini");
        if (c.stored) settings->set("blocker.permission.chromium", *c.stored);
        access = std::make_shared<ScriptedAccess>();
        access->answers = c.answers;
        system_.reset();
        EXPECT_EQ(browsers(),
                  (std::vector<BrowserPermission>{{SupportedBrowser::chromium, true, c.word}}))
            << n;
        EXPECT_EQ(access->enabled, c.enabled) << n;
        ++n;
    }
}

TEST_F(DesktopSystem, ListsOnlyInstalledBrowsersInOrder) {
    access->answers = {Status::notRunning};
    EXPECT_TRUE(browsers().empty());
    installed = {"com.microsoft.Edge.desktop", "google-chrome.desktop", "firefox-esr.desktop",
                 "chromium.desktop", "zen.desktop", "opera.desktop"};
    settings->set("blocker.permission.edge", "granted");
    settings->set("blocker.permission.firefox", "denied");
    EXPECT_EQ(browsers(),
              (std::vector<BrowserPermission>{{SupportedBrowser::chrome, true, "not-asked"},
                                              {SupportedBrowser::edge, true, "granted"},
                                              {SupportedBrowser::firefox, true, "denied"},
                                              {SupportedBrowser::chromium, true, "not-asked"}}));
    // Firefox's tabs are checked now: it is no longer among the others.
    EXPECT_EQ(system().otherBrowsers(), (std::vector<std::string>{"Opera", "Zen"}));
}

TEST_F(DesktopSystem, EachDesktopEntryCountsForItsOwnBrowser) {
    access->answers = {Status::notRunning};
    const std::vector<std::pair<std::string, SupportedBrowser>> cases = {
        {"firefox.desktop", SupportedBrowser::firefox},
        {"firefox-esr.desktop", SupportedBrowser::firefox},
        {"org.mozilla.firefox.desktop", SupportedBrowser::firefox},
        {"chromium.desktop", SupportedBrowser::chromium},
        {"chromium-browser.desktop", SupportedBrowser::chromium},
        {"org.chromium.Chromium.desktop", SupportedBrowser::chromium},
        {"google-chrome.desktop", SupportedBrowser::chrome},
        {"com.google.Chrome.desktop", SupportedBrowser::chrome},
        {"brave-browser.desktop", SupportedBrowser::brave},
        {"com.brave.Browser.desktop", SupportedBrowser::brave},
        {"microsoft-edge.desktop", SupportedBrowser::edge},
        {"com.microsoft.Edge.desktop", SupportedBrowser::edge},
    };
    for (const auto& [id, browser] : cases) {
        installed = {id};
        EXPECT_EQ(browsers(), (std::vector<BrowserPermission>{{browser, true, "not-asked"}})) << id;
        EXPECT_EQ(system().installedID(browser), id);
        EXPECT_TRUE(system().otherBrowsers().empty()) << id;
    }
    // Safari, Arc and Dia have no entry here and are never listed.
    for (auto browser : {SupportedBrowser::safari, SupportedBrowser::arc, SupportedBrowser::dia}) {
        EXPECT_TRUE(DesktopBrowsers::of(browser).desktopIDs.empty());
    }
    // Only the Chromium family needs the flag.
    EXPECT_FALSE(DesktopBrowsers::of(SupportedBrowser::firefox).chromiumFamily);
    EXPECT_TRUE(DesktopBrowsers::of(SupportedBrowser::chromium).chromiumFamily);
}

TEST_F(DesktopSystem, AskingStartsTheBrowserAndAsksOnceItRuns) {
    // Not installed: at once.
    EXPECT_EQ(ask(SupportedBrowser::brave), "error");
    EXPECT_EQ(access->enabled, 0);

    installed = {"brave-browser.desktop", "google-chrome.desktop"};
    startsAfter = 3;
    access->answers = {Status::notRunning, Status::granted};
    EXPECT_EQ(ask(SupportedBrowser::brave), "granted");
    EXPECT_EQ(launched, std::vector<std::string>{"brave-browser.desktop"});
    // Only the browser asked about is prepared.
    EXPECT_EQ(prepared, std::vector<std::string>{"brave-browser.desktop"});
    EXPECT_EQ(access->enabled, 1);
    EXPECT_EQ(settings->get("blocker.permission.brave"), "granted");

    // A browser that does not start within 5 s, or cannot be started.
    runningNow = false;
    runChecks = 0;
    startsAfter = 1000;
    EXPECT_EQ(ask(SupportedBrowser::chrome), "error");
    launchWorks = false;
    EXPECT_EQ(ask(SupportedBrowser::chrome), "error");
    EXPECT_FALSE(settings->get("blocker.permission.chrome"));
}

TEST_F(DesktopSystem, AskingWaitsForTheBrowserToShowItselfOrSaysRestart) {
    installed = {"firefox-esr.desktop"};
    runningNow = true;
    // Running, and it shows itself a moment after accessibility is on.
    access->answers = {Status::notExposed, Status::notExposed, Status::granted};
    EXPECT_EQ(ask(SupportedBrowser::firefox), "granted");
    EXPECT_EQ(access->enabled, 1);
    EXPECT_TRUE(launched.empty());

    // One that looked for the setting only when it started stays away: it
    // must be restarted once.
    access->checks = 0;
    sleeps = 0;
    access->answers = {Status::notExposed};
    EXPECT_EQ(ask(SupportedBrowser::firefox), "denied");
    EXPECT_EQ(sleeps, DesktopBlockerSystem::steps);
    EXPECT_EQ(settings->get("blocker.permission.firefox"), "denied");

    // Started by the request: it joins the bus a moment after its process
    // appears, and is granted then.
    runningNow = false;
    access->checks = 0;
    access->answers = {Status::notExposed, Status::notExposed, Status::notExposed,
                       Status::granted};
    EXPECT_EQ(ask(SupportedBrowser::firefox), "granted");
    EXPECT_EQ(launched, std::vector<std::string>{"firefox-esr.desktop"});
    EXPECT_EQ(settings->get("blocker.permission.firefox"), "granted");
}

TEST(BrowserFlagEntry, AddsTheFlagToEveryCommandOnce) {
    const std::string entry =
        "[Desktop Entry]\nType=Application\nName=Chrome\nName[de]=Chrome DE\n"
        "Exec=/usr/bin/google-chrome-stable %U\nActions=new-window;\n\n"
        "[Desktop Action new-window]\nName=New Window\n"
        "Exec=\"/opt/my chrome/chrome\" --new-window\n";
    const auto flagged = BrowserFlagEntry::withFlag(entry);
    ASSERT_TRUE(flagged);
    EXPECT_NE(flagged->find("Exec=/usr/bin/google-chrome-stable --force-renderer-accessibility %U"),
              std::string::npos);
    EXPECT_NE(
        flagged->find("Exec=\"/opt/my chrome/chrome\" --force-renderer-accessibility --new-window"),
        std::string::npos);
    EXPECT_NE(flagged->find("Name[de]=Chrome DE"), std::string::npos);
    EXPECT_FALSE(BrowserFlagEntry::withFlag(*flagged));
    EXPECT_FALSE(BrowserFlagEntry::withFlag("not an entry"));
}

TEST(AutostartLoginItem, FollowsTheAutostartEntry) {
    testkit::TempFolder temp{"tovren-autostart-"};
    AutostartLoginItem item(LoginItem(temp / "autostart/x.desktop"), "/opt/tovren/Tovren");
    EXPECT_EQ(OpenAtLogin::status(item), "off");
    EXPECT_EQ(OpenAtLogin::set(true, item), "on");
    EXPECT_TRUE(std::filesystem::exists(temp / "autostart/x.desktop"));
    EXPECT_EQ(OpenAtLogin::set(false, item), "off");
    AutostartLoginItem homeless(std::nullopt, "/opt/tovren/Tovren");
    EXPECT_EQ(OpenAtLogin::set(true, homeless), "unavailable");
}

TEST(KeyValueSettings, KeepsValuesAcrossInstancesAndOtherKeys) {
    testkit::TempFolder temp{"tovren-settings-"};
    KeyValueSettings({temp / "a/settings.ini"}).set("blocker.timeFormat", "24h");
    KeyValueSettings settings(temp / "a/settings.ini");
    settings.set("blocker.permission.chrome", "granted");
    EXPECT_EQ(settings.get("blocker.timeFormat"), "24h");
    EXPECT_EQ(settings.get("blocker.permission.chrome"), "granted");
    EXPECT_FALSE(settings.get("missing"));
    testkit::ScopedVariable config("XDG_CONFIG_HOME", "/cfg");
    EXPECT_EQ(KeyValueSettings::defaultFile(), "/cfg/Tovren/settings.ini");
}

TEST(AtspiBrowserAccess, AnswersErrorWithoutASessionBus) {
    testkit::ScopedVariable bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    AtspiBrowserAccess access;
    EXPECT_EQ(access.check(DesktopBrowsers::of(SupportedBrowser::chrome)), Status::error);
}

}  // namespace
}  // namespace tovren

namespace tovren {
namespace {

// GIO reads the desktop's folders once per process: the check runs in a
// fresh process of its own with the fixture's folders.
int installWritesThePersonsCopy() {
    testkit::TempFolder temp{"tovren-flag-entry-"};
    std::filesystem::create_directories(temp / "system/applications");
    std::filesystem::create_directories(temp / "home");
    std::ofstream(temp / "system/applications/google-chrome.desktop")
        << "[Desktop Entry]\nType=Application\nName=Google Chrome\nExec=/bin/true %U\n";
    testkit::ScopedVariable dirs("XDG_DATA_DIRS", (temp / "system").string());
    testkit::ScopedVariable home("XDG_DATA_HOME", (temp / "home").string());
    if (!BrowserFlagEntry::install("google-chrome.desktop")) return 1;
    std::ifstream copy(temp / "home/applications/google-chrome.desktop");
    const std::string text((std::istreambuf_iterator<char>(copy)), {});
    if (text.find("Exec=/bin/true --force-renderer-accessibility %U") == std::string::npos)
        return 2;
    // The system's entry is left as it was; a second request writes nothing.
    std::ifstream original(temp / "system/applications/google-chrome.desktop");
    const std::string before((std::istreambuf_iterator<char>(original)), {});
    if (before.find("--force-renderer-accessibility") != std::string::npos) return 3;
    if (BrowserFlagEntry::install("google-chrome.desktop")) return 4;
    if (BrowserFlagEntry::install("no-such-browser.desktop")) return 5;
    return 0;
}

TEST(BrowserFlagEntryInstall, WritesThePersonsCopyOfTheEntryItResolvesTo) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(installWritesThePersonsCopy()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tovren

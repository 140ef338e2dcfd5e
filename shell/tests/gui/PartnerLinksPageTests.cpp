// Partner links against the running application: a link opened before the
// window exists, and one that a second process hands over on the session
// bus, both reach the stand-in page through "tovrenNative"; the page's stale
// sign-in tokens are cleared when no partner session is stored.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit/webkit.h>

#include <fstream>
#include <list>

#include "ShellLaunch.h"
#include "ShellTestSupport.h"
#include "server/ServerSettings.h"
#include "server/StaticServer.h"
#include "shell/AppDelegate.h"
#include "shell/LaunchRegistrations.h"
#include "shell/LinkForwarding.h"
#include "shell/PageWebView.h"
#include "shell/WaitingPage.h"
#include "partners/core/PartnerBridge.h"
#include "partners/core/PartnerLaunchRouter.h"
#include "partners/desktop/PartnerMessageHandler.h"
#include "support/Crypto.h"
#include "support/Json.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;

const fs::path kPartnerBundle = TOVREN_TEST_BUNDLE;

using namespace std::chrono_literals;

constexpr const char* kSessionLink = "tovren://s/s_ABCDEFGHJKLMNPQR";
constexpr const char* kPersonalLink = "tovren://i/p_ZXCV2345";

// The links the stand-in page took, in order.
Json partnerEvents(PageWebView& view) {
    return test::runInPageJson(
        view,
        "return (window.tovrenStandIn ? window.tovrenStandIn.events : [])"
        ".filter(function (e) { return e.hook === 'partnerLink' || e.hook === 'partnerError'; })"
        ".map(function (e) { return e.hook === 'partnerLink' ? e.args[0].kind + ' ' + "
        "e.args[0].code : 'error ' + e.args[0]; });");
}

TEST(PartnerLinksPage, LinksReachThePageBeforeAndWhileTheAppRuns) {
    if (!test::haveDisplay()) TOVREN_SKIP_MISSING("needs a display (run under xvfb-run)");
    testkit::TempFolder temp("tovren-partner-page-");
    // A private session bus that starts no services: an accessibility bus
    // started from it would outlive it as a stale address on the display,
    // which later tests would meet.
    const fs::path busConfig = temp.path() / "bus.conf";
    std::ofstream(busConfig)
        << "<busconfig><type>session</type><listen>unix:tmpdir=" << temp.path().string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination="
           "\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
           "</busconfig>\n";
    test::Child busDaemon("/usr/bin/dbus-daemon",
                          {"--config-file=" + busConfig.string(), "--nofork", "--print-address=2"},
                          {});
    ASSERT_TRUE(busDaemon.waitForError("\n", 10s)) << busDaemon.err();
    const std::string busAddress = busDaemon.err().substr(0, busDaemon.err().find('\n'));
    testkit::ScopedVariable bus("DBUS_SESSION_BUS_ADDRESS", busAddress);

    gtk_init();
    std::list<testkit::ScopedVariable> variables;
    AppSettings settings = test::shellTestSettings(temp.path(), variables);
    const unsigned short port = settings.port;
    const std::string appURL = test::appURLOf(settings);
    const std::string secret = StaticServer::makePageSecret();
    auto server = test::startShellServer(settings, secret);
    ASSERT_TRUE(server);

    settings.flags.isolated = true;  // the in-memory session store: nothing stored
    settings.flags.partnerLinks = true;
    LaunchContext context = test::shellLaunchContext(settings, secret, server.get());
    auto delegate = std::make_unique<AppDelegate>(std::move(context));
    // Registered as the copy that owns this port, where a second process
    // hands its links.
    const std::string id = LinkForwarding::applicationId("com.quelvarion.TovrenWeb", port);
    GtkApplication* application = gtk_application_new(id.c_str(), G_APPLICATION_HANDLES_OPEN);
    delegate->install(application);
    GError* error = nullptr;
    ASSERT_TRUE(g_application_register(G_APPLICATION(application), nullptr, &error))
        << (error ? error->message : "");

    // GIO keeps the first session bus a process connects to: when an earlier
    // test in this process chose another bus, a second process cannot find
    // this copy on the private one (ctest runs every test on its own).
    test::Child query(
        "/usr/bin/dbus-send",
        {"--bus=" + busAddress, "--print-reply", "--dest=org.freedesktop.DBus",
         "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + id},
        {});
    ASSERT_EQ(query.waitForExit(10s), 0) << query.err();
    const std::string owner = query.out();
    if (owner.find("boolean true") == std::string::npos)
        GTEST_SKIP() << "this process already uses another session bus; run the test alone";

    // Opened as the process starts: it waits for the bridge.
    delegate->openURLs({kSessionLink, "https://example.com"});
    EXPECT_EQ(delegate->partnerLinks().waitingCount(), 1u);
    delegate->applicationDidFinishLaunching();
    EXPECT_EQ(delegate->partnerLinks().waitingCount(), 0u);
    ASSERT_TRUE(delegate->partnerBridge());
    PageWebView& view = *delegate->webView();
    ASSERT_TRUE(test::waitForStandIn(view, appURL));

    Json seen;
    EXPECT_TRUE(test::runUntil(
        [&] {
            seen = partnerEvents(view);
            return seen.size() >= 1;
        },
        20s));
    EXPECT_EQ(seen, Json::array({"session s_ABCDEFGHJKLMNPQR"}));

    // What the desktop starts for a link while the app runs: the executable
    // with the URL, which hands it over on the bus and ends.
    test::Child opener(kPartnerBundle / "Contents" / "MacOS" / "Tovren", {kPersonalLink},
                       {{"HOME", temp.path().string()},
                        {"TOVREN_PORT", std::to_string(port)},
                        {"DBUS_SESSION_BUS_ADDRESS", busAddress},
                        {"TOVREN_DATA_DIR", std::nullopt},
                        {"TOVREN_WEB_URL", std::nullopt}});
    EXPECT_TRUE(test::runUntil(
        [&] {
            seen = partnerEvents(view);
            return seen.size() >= 2;
        },
        30s));
    EXPECT_EQ(seen, Json::array({"session s_ABCDEFGHJKLMNPQR", "personal p_ZXCV2345"}));
    EXPECT_EQ(opener.waitForExit(15s), 0) << opener.err();
    EXPECT_EQ(opener.err(), "[tovren] handed 1 link(s) to the running copy\n");
    // The page acknowledges each link after taking it.
    EXPECT_TRUE(test::runUntil([&] { return delegate->partnerBridge()->pending().empty(); }, 10s));

    // Nothing is stored, so every load clears the hosted sign-in's tokens
    // from the page's storage, and only those.
    const Json keys = Json::array({"sb-abc-123-auth-token", "sb-abc-auth-token-code-verifier",
                                   "supabase.auth.token", "sb-aBc-auth-token",
                                   "sb-abc-auth-token-extra", "theme"});
    test::runInPage(view, "var keys = " + keys.dump() +
                              "; keys.forEach(function (k) { localStorage.setItem(k, '1'); }); "
                              "window.__beforeReload = true; return localStorage.length;");
    webkit_web_view_reload(view.view());
    EXPECT_TRUE(test::runUntil(
        [&] {
            return test::runInPage(view,
                                   "return !window.__beforeReload && !!window.tovrenStandIn "
                                   "&& document.readyState === 'complete';") == "true";
        },
        30s));
    EXPECT_EQ(test::runInPageJson(view,
                                  "var out = []; for (var i = 0; i < localStorage.length; "
                                  "i++) out.push(localStorage.key(i)); return out.sort();"),
              Json::array({"sb-aBc-auth-token", "sb-abc-auth-token-extra", "theme"}));

    delegate.reset();
    g_object_unref(application);
    server.reset();
}

// Counts what the page posts to the bridge it wraps.
class CountingPartnerBridge final : public PageMessageHandler {
public:
    CountingPartnerBridge(std::shared_ptr<PageMessageHandler> inner, std::shared_ptr<int> count)
        : inner_(std::move(inner)), count_(std::move(count)) {}
    void receive(const PageMessage& message, PageReplyCallback reply) override {
        ++*count_;
        inner_->receive(message, std::move(reply));
    }

private:
    std::shared_ptr<PageMessageHandler> inner_;
    std::shared_ptr<int> count_;
};

// The page is told when a link comes: once it has subscribed and found
// nothing waiting, it posts nothing while idle, and a link queued later
// still reaches it.
TEST(PartnerLinksPage, ThePageWaitsForLinksToBePushed) {
    if (!test::haveDisplay()) TOVREN_SKIP_MISSING("needs a display (run under xvfb-run)");
    testkit::TempFolder temp("tovren-partner-push-");
    gtk_init();
    std::list<testkit::ScopedVariable> variables;
    AppSettings settings = test::shellTestSettings(temp.path(), variables);
    const std::string appURL = test::appURLOf(settings);
    const std::string secret = StaticServer::makePageSecret();
    auto server = test::startShellServer(settings, secret);
    ASSERT_TRUE(server);
    settings.flags.isolated = true;
    settings.flags.partnerLinks = true;
    auto delegate =
        std::make_unique<AppDelegate>(test::shellLaunchContext(settings, secret, server.get()));
    const auto posted = std::make_shared<int>(0);
    delegate->provideBridge("native", [posted](AppDelegate& owner) {
        return std::make_shared<CountingPartnerBridge>(
            makePartnerPageBridge(owner, owner.makePartnerBridge()), posted);
    });
    GtkApplication* application =
        test::registerApplication(*delegate, "com.quelvarion.TovrenWeb.PartnerPush");
    delegate->applicationDidFinishLaunching();
    PageWebView& view = *delegate->webView();
    ASSERT_TRUE(test::waitForStandIn(view, appURL));

    // "ready", then one "next" that finds nothing; then quiet.
    ASSERT_TRUE(test::runUntil([&] { return *posted >= 2; }, 20s));
    test::runUntil([] { return false; }, 3s);
    EXPECT_EQ(*posted, 2) << "the page asked for links while none came";

    delegate->openURLs({kSessionLink});
    Json seen;
    EXPECT_TRUE(test::runUntil(
        [&] {
            seen = partnerEvents(view);
            return seen.size() >= 1;
        },
        20s));
    EXPECT_EQ(seen, Json::array({"session s_ABCDEFGHJKLMNPQR"}));
    EXPECT_TRUE(test::runUntil([&] { return delegate->partnerBridge()->pending().empty(); }, 10s));

    delegate.reset();
    g_object_unref(application);
    server.reset();
}

}  // namespace
}  // namespace tovren

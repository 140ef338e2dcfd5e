// Partner links against the running application: a link opened before the
// window exists, and one that a second process hands over on the session
// bus, both reach the stand-in page through "tovrenNative"; the page's stale
// sign-in tokens are cleared when no partner session is stored.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit/webkit.h>

#include <fstream>

#include "ShellLaunch.h"
#include "ShellTestSupport.h"
#include "server/ServerSettings.h"
#include "server/StaticServer.h"
#include "shell/AppDelegate.h"
#include "shell/LinkForwarding.h"
#include "shell/PageWebView.h"
#include "shell/WaitingPage.h"
#include "partners/core/PartnerBridge.h"
#include "partners/core/PartnerLaunchRouter.h"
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
    if (!test::haveDisplay()) GTEST_SKIP() << "needs a display (run under xvfb-run)";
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

}  // namespace
}  // namespace tovren

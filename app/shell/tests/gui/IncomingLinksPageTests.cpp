// A meeting return link opened before the window exists reaches the stand-in
// page's Trelmar hook once the page defines it.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <list>

#include "ShellTestSupport.h"
#include "app/server/ServerSettings.h"
#include "app/server/StaticServer.h"
#include "app/shell/AppDelegate.h"
#include "app/shell/PageWebView.h"
#include "app/shell/WaitingPage.h"
#include "support/Crypto.h"
#include "support/Json.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The web application is served from the bundle's Resources/dist, and the web process extension is
// loaded from its PlugIns folder.
const fs::path kBundle = TOVREN_TEST_BUNDLE;

TEST(IncomingLinksPage, AReturnLinkWaitsForThePageHook) {
    if (!test::haveDisplay()) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    gtk_init();
    testkit::TempFolder temp("tovren-links-page-");
    const unsigned short port = testkit::freePort();
    ServerSettings settings;
    settings.app.port = port;
    settings.app.dataDir = temp.path() / "data";
    settings.app.agentPort = testkit::freePort();
    testkit::ScopedVariable stateVariable("XDG_STATE_HOME", (temp.path() / "state").string());
    fs::create_directories(temp.path() / "data");
    const std::string appURL = "http://127.0.0.1:" + std::to_string(port);
    const std::string secret = StaticServer::makePageSecret();
    // The page secret and the sidecar token given here are repeated in the launch context below,
    // so that the shell and the server hold the same values.
    auto server = StaticServer::make(kBundle / "Contents" / "Resources" / "dist", secret,
                                     std::string(64, 'b'), makeUuid(), settings);
    ASSERT_TRUE(server);
    ASSERT_EQ(server->start(), ServerOwnership::own);

    LaunchContext context;
    context.appURL = appURL;
    context.offlineHtml = WaitingPage::html(appURL);
    context.ownership = ServerOwnership::own;
    context.pageSecret = secret;
    context.sidecarToken = std::string(64, 'b');
    context.settings = settings.app;
    // Set on the context's own copy of the settings, after the server was made, so the server's
    // settings keep their flags as they were.
    context.settings.flags.isolated = true;
    context.settings.flags.partnerLinks = true;
    context.extensionsFolder = kBundle / "Contents" / "PlugIns" / "WebProcess";
    context.embeddedServer = server.get();
    context.openExternally = [](const std::string&) {};
    auto delegate = std::make_unique<AppDelegate>(std::move(context));
    GtkApplication* application =
        gtk_application_new("com.quelvarion.TovrenWeb.LinkTests", G_APPLICATION_NON_UNIQUE);
    delegate->install(application);
    // Registering starts the application without entering g_application_run, which leaves the test
    // to make the launch call itself and to turn the main loop through runUntil.
    g_application_register(G_APPLICATION(application), nullptr, nullptr);

    // Opened as the process starts: no web view yet, then a page still
    // loading; the newer of the two links is the one handed over.
    delegate->openURLs({"tovren://trelmar?link=older", "TOVREN://trelmar/?link=book_Xy9"});
    delegate->applicationDidFinishLaunching();

    const auto events = [&]() -> Json {
        std::optional<std::optional<std::string>> result;
        delegate->webView()->callAsync(
            "return (window.tovrenStandIn ? window.tovrenStandIn.events : [])"
            ".filter(function (e) { return e.hook === '__tovrenTrelmarLink'; });",
            {}, [&](std::optional<std::string> value) { result = value; });
        test::runUntil([&] { return result.has_value(); }, 20s);
        if (!result || !*result) return Json::array();
        return json::parse(**result).value_or(Json::array());
    };
    Json seen = Json::array();
    EXPECT_TRUE(test::runUntil(
        [&] {
            seen = events();
            return !seen.empty();
        },
        20s));
    // One event means the older link was not delivered as well; it also makes seen[0] below valid
    // to read.
    ASSERT_EQ(seen.size(), 1u) << seen.dump();
    EXPECT_EQ(seen[0]["args"], Json::array({"tovren://trelmar?link=book_Xy9"}));

    // The delegate's context holds a plain pointer to the server, so the delegate goes first and
    // the server last.
    delegate.reset();
    g_object_unref(application);
    server.reset();
}

}  // namespace
}  // namespace tovren

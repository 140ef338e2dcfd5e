// A meeting return link opened before the window exists reaches the stand-in
// page's Trelmar hook once the page defines it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <gtk/gtk.h>

#include <list>

#include "ShellLaunch.h"
#include "ShellTestSupport.h"
#include "server/ServerSettings.h"
#include "server/StaticServer.h"
#include "shell/AppDelegate.h"
#include "shell/PageWebView.h"
#include "shell/WaitingPage.h"
#include "support/Crypto.h"
#include "support/Json.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(IncomingLinksPage, AReturnLinkWaitsForThePageHook) {
    if (!test::haveDisplay()) TOVREN_SKIP_MISSING("needs a display (run under xvfb-run)");
    gtk_init();
    testkit::TempFolder temp("tovren-links-page-");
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
    GtkApplication* application =
        test::registerApplication(*delegate, "com.quelvarion.TovrenWeb.LinkTests");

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
        test::kStartLimit));
    ASSERT_EQ(seen.size(), 1u) << seen.dump();
    EXPECT_EQ(seen[0]["args"], Json::array({"tovren://trelmar?link=book_Xy9"}));

    delegate.reset();
    g_object_unref(application);
    server.reset();
}

}  // namespace
}  // namespace tovren

// Links, posted forms and redirects that leave the application's origin:
// the web view must not request them at all; the browser opens each once.
// The page is served by a recording server standing in for the local
// server, so that a redirect out of the application's origin can be made.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <gtk/gtk.h>

#include <webkit/webkit.h>

#include "GatedWebViewTest.h"
#include "ShellTestSupport.h"

namespace tovren {
namespace {

using namespace std::chrono_literals;

std::string appPage(const std::string& outside) {
    return R"(<!doctype html><meta charset="utf-8"><title>app</title>
<a id="link" href=")" +
           outside + R"(/link?once=abc">outside</a>
<form id="form" method="post" action=")" +
           outside + R"(/form"><input name="secret" value="form-body"></form>)";
}

class LeavingLinks : public test::GatedWebViewTest {
protected:
    void start(const std::string& appURL) {
        makeView(appURL);
        auto gate = std::make_unique<AppNavigationGate>(
            appURL, [this](const std::string& url) { opened_.push_back(url); });
        gate->onUnreachable = [this](WebKitWebView*) { ++unreachable_; };
        attachAndShow(std::move(gate));
        // The application's own limit on its first load (a few seconds, then
        // the waiting page) is not what this test is about: a loaded machine
        // may take longer to start the web process.
        gate_->load(appURL + "/", test::kStartLimit);
    }

    std::optional<std::string> page(const std::string& body) {
        return test::runInPage(*view_, body);
    }

    std::vector<std::string> opened_;
    int unreachable_ = 0;
};

TEST_F(LeavingLinks, LeaveWithoutARequestAndOpenInTheBrowserOnce) {
    // The outside server is another site too ("localhost", not
    // "127.0.0.1"), which WebKit may load in a web process of its own.
    test::RecordingServer outsideServer({{"*", test::RecordingServer::page("<p>outside</p>")}});
    const std::string outside = outsideServer.origin("localhost");
    test::RecordingServer app(
        {{"/", test::RecordingServer::page(appPage(outside))},
         {"/leave", test::RecordingServer::redirect(outside + "/redirected?once=xyz")}});
    const std::string appURL = app.origin();
    start(appURL);
    const auto ready = [&] {
        return page(
                   "return document.readyState === 'complete' && "
                   "!!document.getElementById('link') && location.href;") ==
               Json(appURL + "/").dump();
    };
    ASSERT_TRUE(test::runUntil(ready, test::kStartLimit));

    struct Case {
        const char* what;
        const char* script;
        std::string opened;
    };
    // A posted form opens its address: the browser cannot send the form's
    // body again, and sending it from here is what must not happen.
    const std::vector<Case> cases = {
        {"link", "document.getElementById('link').click();", outside + "/link?once=abc"},
        {"posted form", "document.getElementById('form').submit();", outside + "/form"},
        {"redirect", "location.href = '/leave';", outside + "/redirected?once=xyz"},
    };
    for (const auto& c : cases) {
        opened_.clear();
        page(std::string(c.script) + " return true;");
        EXPECT_TRUE(test::runUntil([&] { return !opened_.empty(); }, 10s)) << c.what;
        // Anything sent late, or opened twice, arrives within this.
        test::runUntil([] { return false; }, 1s);
        EXPECT_EQ(opened_, std::vector<std::string>{c.opened}) << c.what;
        EXPECT_TRUE(outsideServer.requests().empty())
            << c.what << ": " << outsideServer.requests().front();
        EXPECT_TRUE(ready()) << c.what;  // still the application's page
    }
    EXPECT_EQ(unreachable_, 0);
    EXPECT_EQ(app.requests(), (std::vector<std::string>{"GET /", "GET /leave"}));

    // A frame inside the page loads the other origin in place.
    opened_.clear();
    EXPECT_EQ(page("return await new Promise(function (resolve) {"
                   "  var frame = document.createElement('iframe');"
                   "  frame.onload = function () { resolve('loaded'); };"
                   "  frame.src = " +
                   Json(outside + "/frame").dump() + "; document.body.appendChild(frame); });"),
              "\"loaded\"");
    EXPECT_EQ(outsideServer.requests(), std::vector<std::string>{"GET /frame"});
    EXPECT_TRUE(opened_.empty());
}

}  // namespace
}  // namespace tovren

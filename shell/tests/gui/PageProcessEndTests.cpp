// The page's web process ends (killed here, as a crash would end it) more
// than a few times a minute: the window loads the page again each time until
// then, and past that the waiting page says why.
#include <gtest/gtest.h>

#include <algorithm>
#include <webkit/webkit.h>

#include "GatedWebViewTest.h"
#include "ShellTestSupport.h"
#include "shell/AppNavigationGate.h"
#include "support/Clock.h"

namespace tovren {
namespace {

using namespace std::chrono_literals;

class PageProcessEndLimit : public test::GatedWebViewTest {};

// The clock stands still: every end falls within the same minute.
TEST_F(PageProcessEndLimit, TheFourthEndWithinAMinuteShowsTheWaitingPageWithTheReason) {
    test::RecordingServer app({{"/", test::RecordingServer::page("<title>app</title>")}});
    const std::string appURL = app.origin();
    FakeClock clock;
    makeView(appURL);
    auto gate = std::make_unique<AppNavigationGate>(
        appURL, [](const std::string&) {}, GLibMainQueue::main(), clock);
    int ended = 0;
    gate->onContentProcessTerminated = [&] { ++ended; };
    attachAndShow(std::move(gate));
    gate_->load(appURL + "/", 20s);

    const auto shows = [&](const std::string& text) {
        return test::runUntil(
            [&] {
                const auto body = test::runInPage(
                    *view_, "return document.title + ' ' + document.body.textContent;");
                return body && body->find(text) != std::string::npos;
            },
            test::kStartLimit);
    };
    const auto loads = [&] {
        const auto requests = app.requests();
        return std::count(requests.begin(), requests.end(), "GET /");
    };
    ASSERT_TRUE(shows("app"));
    for (int time = 1; time <= 3; ++time) {
        SCOPED_TRACE(time);
        const pid_t crashed = test::crashThePage();
        ASSERT_TRUE(test::runUntil([&] { return ended == time; }, test::kStartLimit));
        ASSERT_TRUE(test::runUntil([&] { return test::pageProcess(crashed).has_value(); },
                                   test::kStartLimit));
        ASSERT_TRUE(shows("app"));
        EXPECT_EQ(loads(), 1 + time);
    }
    test::crashThePage();
    ASSERT_TRUE(test::runUntil([&] { return ended == 4; }, test::kStartLimit));
    EXPECT_TRUE(shows("The page's process ended 4 times within a minute (it crashed)."));
    EXPECT_TRUE(shows("This window tries again in 60 seconds."));
    EXPECT_EQ(loads(), 4);
}

}  // namespace
}  // namespace tovren

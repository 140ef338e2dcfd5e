/*
 * Drives IncomingLinks with hand-moved time and a page that answers only when told to, and checks
 * which opened links reach the page, the partner router or nobody. The hooks record each page
 * call, window raise and error line in the fixture, and a test plays the page by calling answer().
 * Return links are retried until the page takes them, a newer one arrives or their time runs out,
 * while partner links go to the shared router and wait there until a bridge is attached.
 */
#include <gtest/gtest.h>

#include <deque>

#include "shell/IncomingLinks.h"
#include "partners/core/PartnerBridge.h"
#include "partners/core/PartnerLaunchRouter.h"
#include "partners/core/QAPartnerSessionStore.h"
#include "support/SerialQueue.h"

namespace tovren {
namespace {

using namespace std::chrono_literals;

// The router reports the whole last path segment as the code, with its "s_" prefix.
constexpr const char* kPartner = "tovren://s/s_ABCDEFGHJKLMNPQR";

class IncomingLinksTest : public ::testing::Test {
protected:
    // By default links are taken and this copy owns the server. The hooks capture the fixture by
    // raw pointer, so the result must not outlive the test body. With the first flag true, links
    // are ignored unless the second is true too.
    std::shared_ptr<IncomingLinks> make(IncomingLinks::Settings settings = {false, false,
                                                                            ServerOwnership::own}) {
        IncomingLinks::Hooks hooks;
        hooks.hasWebView = [this] { return webView; };
        hooks.callPage = [this](const std::string& url,
                                std::function<void(std::optional<std::string>)> done) {
            // The call is only recorded and its callback kept, so a hand-over stays in flight
            // until the test calls answer().
            calls.push_back(url);
            pendingCalls.push_back(std::move(done));
        };
        hooks.bringToFront = [this] { ++broughtToFront; };
        // Lines are joined without a separator, so the newlines in the expected texts come from
        // the code under test.
        hooks.writeError = [this](std::string_view line) { errors += line; };
        return IncomingLinks::make(queue, clock, partners, settings, std::move(hooks));
    }
    // Completes the oldest page call with `result`.
    void answer(std::optional<std::string> result) {
        ASSERT_FALSE(pendingCalls.empty());
        // Taken off the deque before it runs, because an answer can start the next call at once:
        // once "one" is answered, the entry at the front is the call for "two".
        auto done = std::move(pendingCalls.front());
        pendingCalls.pop_front();
        done(std::move(result));
    }
    void advance(std::chrono::milliseconds by) {
        // Clock and queue hold separate times and must move together. The clock goes first, so
        // that a task run by the queue already reads the later time.
        clock.advance(by);
        queue.advance(by);
    }

    ManualQueue queue;
    FakeClock clock{SystemTime{} + 1000h};
    PartnerLaunchRouter partners;
    // Not attached by default: a test that wants partner links delivered calls partners.attach()
    // itself, before or after opening them.
    std::shared_ptr<PartnerBridge> bridge = std::make_shared<PartnerBridge>(
        std::make_shared<QAPartnerSessionStore>(), "http://127.0.0.1:55180");
    bool webView = true;
    std::vector<std::string> calls;
    std::deque<std::function<void(std::optional<std::string>)>> pendingCalls;
    int broughtToFront = 0;
    std::string errors;
};

TEST_F(IncomingLinksTest, TheLastReturnLinkReachesThePageAndBringsTheWindowFront) {
    partners.attach(bridge, true);
    auto links = make();
    links->open({"tovren://trelmar?link=first", "https://example.com", kPartner,
                 "tovren://trelmar/?link=book_second"});
    // Four addresses give one page call: the later return link replaces the first, the https
    // address is ignored, and the "/" before the query is dropped from what the page receives.
    EXPECT_EQ(calls, std::vector<std::string>{"tovren://trelmar?link=book_second"});
    EXPECT_EQ(broughtToFront, 2);  // for the return link and for the partner link
    EXPECT_TRUE(links->delivering());
    answer("true");
    EXPECT_FALSE(links->pending());
    EXPECT_FALSE(links->delivering());
    // The same list went to the partner router, which queued its link.
    ASSERT_EQ(bridge->pending().size(), 1u);
    EXPECT_EQ(bridge->pending()[0].link.code, "s_ABCDEFGHJKLMNPQR");
    EXPECT_EQ(errors, "");
}

TEST_F(IncomingLinksTest, APageWithoutItsHookIsAskedAgainEveryHalfSecondForTwentySeconds) {
    auto links = make();
    links->open({"tovren://trelmar?link=abc"});
    // No hook yet, a failed call, a result that is not the Boolean true.
    for (const std::optional<std::string>& result :
         {std::optional<std::string>("false"), std::optional<std::string>(),
          std::optional<std::string>("\"true\""), std::optional<std::string>("1")}) {
        answer(result);
        EXPECT_FALSE(links->delivering());
        // The wait counts from the answer: nothing happens at 499 ms and the next call comes at
        // 500 ms. Checking both sides pins the interval exactly.
        advance(499ms);
        EXPECT_TRUE(pendingCalls.empty());
        advance(1ms);
        ASSERT_EQ(pendingCalls.size(), 1u);
    }
    answer("true");
    EXPECT_FALSE(links->pending());
    // Four refused calls and the accepted one.
    EXPECT_EQ(calls.size(), 5u);

    // A page that never takes it: the link is given up after 20 seconds.
    links->open({"tovren://trelmar?link=late"});
    // The fortieth call is answered at 19.5 seconds, and the step to 20 seconds starts no other,
    // which ends the loop. The bound of 100 only keeps a link that is never given up from looping
    // forever.
    for (int i = 0; i < 100 && !pendingCalls.empty(); ++i) {
        answer("false");
        advance(500ms);
    }
    EXPECT_TRUE(pendingCalls.empty());
    EXPECT_FALSE(links->pending());
    EXPECT_EQ(calls.size(), 5u + 40u);  // at 0, 0.5, ..., 19.5 seconds
}

TEST_F(IncomingLinksTest, WithoutAWebViewTheLinkWaitsForIt) {
    webView = false;
    auto links = make();
    links->open({"tovren://trelmar?link=abc"});
    EXPECT_TRUE(calls.empty());
    // Two retry intervals pass without a web view, and the link must survive both to be delivered
    // at the third.
    advance(500ms);
    advance(500ms);
    EXPECT_TRUE(calls.empty());
    webView = true;
    advance(500ms);
    EXPECT_EQ(calls, std::vector<std::string>{"tovren://trelmar?link=abc"});
}

TEST_F(IncomingLinksTest, ANewerLinkWhileOneIsInFlightFollowsRightAfter) {
    auto links = make();
    links->open({"tovren://trelmar?link=one"});
    links->open({"tovren://trelmar?link=two"});
    EXPECT_EQ(calls.size(), 1u);  // one hand-over at a time
    // No time is advanced here, so "two" must go out from within the answer itself and not from a
    // retry half a second later.
    answer("true");               // "one" was taken; "two" stays and goes now
    EXPECT_EQ(calls,
              (std::vector<std::string>{"tovren://trelmar?link=one", "tovren://trelmar?link=two"}));
    answer("true");
    EXPECT_FALSE(links->pending());
    // The newer link has its own 20 seconds.
    links->open({"tovren://trelmar?link=three"});
    // The call for "three" stays unanswered for 15 seconds, so "four" arrives while it is in
    // flight. At the end "three" would be 25 seconds old, past its limit, but "four" is only 10
    // seconds old and must still be pending.
    advance(15s);
    links->open({"tovren://trelmar?link=four"});
    answer("false");
    advance(10s);
    EXPECT_EQ(links->pending(), TrelmarReturnLink{"four"});
}

TEST_F(IncomingLinksTest, ACopyThatDoesNotOwnTheServerDropsReturnLinks) {
    // Return links are dropped at once here, with no page call and no window raise, whereas a
    // partner link is kept in the router.
    auto links = make({false, false, ServerOwnership::foreign});
    links->open({"tovren://trelmar?link=abc"});
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(links->pending());
    EXPECT_EQ(broughtToFront, 0);
    EXPECT_EQ(partners.waitingCount(), 0u);
    // A partner link waits for a copy that owns the server, and says so.
    links->open({kPartner});
    EXPECT_EQ(partners.waitingCount(), 1u);
    EXPECT_EQ(errors, "Partner link queued until this app owns the local server\n");
}

TEST_F(IncomingLinksTest, TheOwningCopyKeepsLaunchLinksForThePage) {
    // Links on the command line are opened before the page's bridge exists.
    auto links = make();
    links->open({kPartner});
    EXPECT_EQ(partners.waitingCount(), 1u);
    EXPECT_EQ(errors, "Partner link queued until the page is ready\n");
    // Attaching hands the waiting link over, so it moves from the router to the bridge and is
    // never counted in both.
    partners.attach(bridge, true);
    EXPECT_EQ(bridge->pending().size(), 1u);
    EXPECT_EQ(partners.waitingCount(), 0u);
}

TEST_F(IncomingLinksTest, ADeliveredPartnerLinkBringsTheWindowFront) {
    partners.attach(bridge, true);
    auto links = make();
    links->open({kPartner});
    EXPECT_EQ(bridge->pending().size(), 1u);
    EXPECT_EQ(broughtToFront, 1);
    EXPECT_EQ(errors, "");
}

TEST_F(IncomingLinksTest, TestRunsTakeLinksOnlyWhenTheyAskForThem) {
    auto ignoring = make({true, false, ServerOwnership::own});
    // Both kinds of link are ignored without an error line, so errors is still empty when the
    // second object below starts writing to it.
    ignoring->open({"tovren://trelmar?link=abc", kPartner});
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(partners.waitingCount(), 0u);
    EXPECT_EQ(errors, "");
    EXPECT_EQ(broughtToFront, 0);

    auto taking = make({true, true, ServerOwnership::foreign});
    taking->open({"tovren://trelmar?link=abc", kPartner});
    // The count of 2 covers the whole list, return link included, while queued 1 is the partner
    // link alone.
    EXPECT_EQ(errors,
              "QA partner link: 2 url(s), delivered false, queued 1\n"
              "Partner link queued until this app owns the local server\n");
}

TEST_F(IncomingLinksTest, NothingRunsOnceTheDelegateIsGone) {
    auto links = make();
    links->open({"tovren://trelmar?link=abc"});
    // The callback is moved out first so that it outlives the object, as a page's late answer
    // would.
    auto done = std::move(pendingCalls.front());
    pendingCalls.clear();
    // Drops the test's own reference. The late "false" would normally schedule a retry, so
    // advancing past the half second must find nothing to run.
    links.reset();
    done("false");  // no retry is scheduled for a gone object
    EXPECT_EQ(queue.advance(1s), 0u);
}

}  // namespace
}  // namespace tovren

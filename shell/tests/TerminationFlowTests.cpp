#include <gtest/gtest.h>

#include "shell/TerminationFlow.h"
#include "support/SerialQueue.h"

namespace tovren {
namespace {

class FakeEngine final : public FocusSessionSource {
public:
    std::optional<std::string> lifecycleSessionId() const override { return session; }
    // The session is switched off; the engine holds it until the page has
    // ended it.
    void prepareExit(SystemTime at) override { exits.push_back(at); }
    bool keepsRunningAfterWindowClose() const override { return session.has_value() || scheduled; }

    std::optional<std::string> session;
    bool scheduled = false;
    std::vector<SystemTime> exits;
};

class TerminationFlowTest : public ::testing::Test {
protected:
    TerminationFlowTest() {
        TerminationFlow::Hooks hooks;
        hooks.askToQuit = [this](std::function<void(bool)> answer) {
            questions.push_back(std::move(answer));
        };
        hooks.endSessionInPage = [this](const std::string& id, const std::string& at,
                                        std::function<void(bool)> done) {
            pageCalls.push_back({id, at});
            pageDone.push_back(std::move(done));
        };
        hooks.stopBlockerRuntime = [this] { ++runtimeStops; };
        hooks.replyToTermination = [this](bool terminate) { replies.push_back(terminate); };
        hooks.systemIsQuitting = [this] { return systemQuitting; };
        hooks.report = [this](const std::string& line) { reports.push_back(line); };
        flow = std::make_unique<TerminationFlow>(main, clock, std::move(hooks));
        flow->setSessionSource(&engine);
    }

    // 2026-03-01T08:05:09.750Z
    FakeClock clock{SystemTime{} + std::chrono::milliseconds(1772352309750LL)};
    ManualQueue main;
    FakeEngine engine;
    std::unique_ptr<TerminationFlow> flow;
    std::vector<std::function<void(bool)>> questions;
    std::vector<std::pair<std::string, std::string>> pageCalls;
    // The page's answers: true answered, false the call failed.
    std::vector<std::function<void(bool)>> pageDone;
    std::vector<bool> replies;
    std::vector<std::string> reports;
    int runtimeStops = 0;
    bool systemQuitting = false;
};

TEST_F(TerminationFlowTest, WithoutASessionQuittingIsImmediate) {
    EXPECT_EQ(flow->shouldTerminate(), TerminationFlow::Answer::now);
    TerminationFlow bare(main, clock, {});
    EXPECT_EQ(bare.shouldTerminate(), TerminationFlow::Answer::now);  // no engine at all
    EXPECT_TRUE(questions.empty());
    EXPECT_TRUE(pageCalls.empty());
}

TEST_F(TerminationFlowTest, QuitAfterTheQuestionEndsTheSessionThroughThePage) {
    engine.session = "s-1";
    EXPECT_EQ(flow->shouldTerminate(), TerminationFlow::Answer::later);
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_TRUE(pageCalls.empty());

    questions[0](true);
    EXPECT_TRUE(flow->quitting());
    ASSERT_EQ(pageCalls.size(), 1u);
    EXPECT_EQ(pageCalls[0], (std::pair<std::string, std::string>{"s-1", "2026-03-01T08:05:09Z"}));
    EXPECT_EQ(engine.exits.size(), 1u);
    EXPECT_EQ(runtimeStops, 1);
    EXPECT_TRUE(replies.empty());

    pageDone[0](true);  // the page's promise settles
    EXPECT_EQ(replies, std::vector<bool>{true});
    main.advance(std::chrono::seconds(3));  // the time limit then finds nothing to answer
    EXPECT_EQ(replies, std::vector<bool>{true});
    EXPECT_TRUE(reports.empty());
}

TEST_F(TerminationFlowTest, APageThatNeverAnswersHasThreeSeconds) {
    engine.session = "s-2";
    flow->shouldTerminate();
    questions[0](true);
    main.advance(std::chrono::milliseconds(2999));
    EXPECT_TRUE(replies.empty());
    main.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(replies, std::vector<bool>{true});
    EXPECT_EQ(reports, std::vector<std::string>{
                           "the page did not end the focus session within 3 s; it no longer "
                           "blocks, and the page ends it when it next loads"});
    pageDone[0](true);  // a late answer changes nothing
    EXPECT_EQ(replies, std::vector<bool>{true});
}

// The page's process ended with the signal that quits: the call fails, and
// the page that loads anew ends the session, within the same three seconds.
TEST_F(TerminationFlowTest, APageThatCouldNotAnswerIsAskedAgainOnceItHasLoaded) {
    flow->pageLoaded();  // no quit: a load asks nothing
    engine.session = "s-7";
    flow->willPowerOff();
    flow->shouldTerminate();
    ASSERT_EQ(pageCalls.size(), 1u);
    pageDone[0](false);
    main.advance(std::chrono::milliseconds(1500));
    EXPECT_TRUE(replies.empty()) << "quit before the page could end the session";

    flow->pageLoaded();
    ASSERT_EQ(pageCalls.size(), 2u);
    EXPECT_EQ(pageCalls[1], pageCalls[0]);  // the same session, ended at the same time
    engine.session.reset();  // the page has told the engine
    pageDone[1](true);
    EXPECT_EQ(replies, std::vector<bool>{true});
    flow->pageLoaded();  // over: nothing more is asked
    EXPECT_EQ(pageCalls.size(), 2u);
    main.advance(std::chrono::seconds(3));
    EXPECT_EQ(replies, std::vector<bool>{true});
    EXPECT_TRUE(reports.empty());
}

// A page that never comes back leaves the session to its next load, and the
// log says so.
TEST_F(TerminationFlowTest, APageThatDoesNotComeBackHasThreeSeconds) {
    engine.session = "s-8";
    flow->willPowerOff();
    flow->shouldTerminate();
    pageDone[0](false);
    main.advance(std::chrono::milliseconds(2999));
    EXPECT_TRUE(replies.empty());
    main.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(replies, std::vector<bool>{true});
    EXPECT_EQ(reports.size(), 1u);
    flow->pageLoaded();  // too late: asked no more
    EXPECT_EQ(pageCalls.size(), 1u);
}

// The page told the engine, then its answer failed (a later request of its
// own did): nothing is left to wait for.
TEST_F(TerminationFlowTest, AFailedAnswerAfterTheEngineLetTheSessionGoQuitsAtOnce) {
    engine.session = "s-9";
    flow->willPowerOff();
    flow->shouldTerminate();
    engine.session.reset();
    pageDone[0](false);
    EXPECT_EQ(replies, std::vector<bool>{true});
    main.advance(std::chrono::seconds(3));
    EXPECT_TRUE(reports.empty());
}

TEST_F(TerminationFlowTest, CancelKeepsEverythingRunning) {
    engine.session = "s-3";
    flow->shouldTerminate();
    questions[0](false);
    EXPECT_EQ(replies, std::vector<bool>{false});
    EXPECT_FALSE(flow->quitting());
    EXPECT_TRUE(pageCalls.empty());
    EXPECT_EQ(engine.session, "s-3");
    main.advance(std::chrono::seconds(5));
    EXPECT_EQ(replies, std::vector<bool>{false});
}

TEST_F(TerminationFlowTest, LeavingTheSystemDoesNotAsk) {
    engine.session = "s-4";
    flow->willPowerOff();
    EXPECT_EQ(flow->shouldTerminate(), TerminationFlow::Answer::later);
    EXPECT_TRUE(questions.empty());
    ASSERT_EQ(pageCalls.size(), 1u);
    main.advance(std::chrono::seconds(3));
    EXPECT_EQ(replies, std::vector<bool>{true});
}

TEST_F(TerminationFlowTest, ASystemQuitWithoutANoticeDoesNotAskEither) {
    engine.session = "s-5";
    flow->willPowerOff();
    flow->powerOffCancelled();  // the notice was withdrawn
    systemQuitting = true;      // but the system says it is quitting now
    EXPECT_EQ(flow->shouldTerminate(), TerminationFlow::Answer::later);
    EXPECT_TRUE(questions.empty());
    EXPECT_EQ(pageCalls.size(), 1u);
}

TEST_F(TerminationFlowTest, ARequestDuringTheEndOfSessionQuitIsAnsweredAtOnce) {
    engine.session = "s-6";
    flow->shouldTerminate();
    questions[0](true);
    engine.session = "s-6";  // the engine still reports it while the page answers
    EXPECT_EQ(flow->shouldTerminate(), TerminationFlow::Answer::now);
}

TEST_F(TerminationFlowTest, KeepingTheProcessAfterTheWindowCloses) {
    EXPECT_FALSE(flow->keepRunningAfterWindowClose());
    engine.scheduled = true;
    EXPECT_TRUE(flow->keepRunningAfterWindowClose());
    engine.scheduled = false;
    bool audioPlays = false;
    flow->addKeepAlive([&] { return audioPlays; });
    EXPECT_FALSE(flow->keepRunningAfterWindowClose());
    audioPlays = true;
    EXPECT_TRUE(flow->keepRunningAfterWindowClose());
}

}  // namespace
}  // namespace tovren

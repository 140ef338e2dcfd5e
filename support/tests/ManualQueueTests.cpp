/*
 * Checks the queue that a test drives by hand: posted work waits until runUntilIdle or advance
 * runs it on the calling thread, and both return how many pieces ran. Delayed work falls due on a
 * virtual clock, which advance moves and runUntilIdle leaves alone, so the order of timers can be
 * checked without real waiting. One test does wait in real time, for a post from another thread.
 */
#include "support/SerialQueue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tovren {
namespace {

using namespace std::chrono_literals;

TEST(ManualQueue, RunsNothingUntilPumpedThenInPostOrder) {
    ManualQueue queue;
    std::vector<int> seen;
    queue.async([&] { seen.push_back(1); });
    queue.async([&] {
        seen.push_back(2);
        queue.async([&] { seen.push_back(3); });
    });
    EXPECT_TRUE(seen.empty());
    // The third piece is posted while the second runs, and the same call still picks it up, hence
    // 3.
    EXPECT_EQ(queue.runUntilIdle(), 3u);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(queue.runUntilIdle(), 0u);
}

TEST(ManualQueue, DelayedWorkComesDueOnTheVirtualClockInDueOrder) {
    ManualQueue queue;
    std::string seen;
    queue.asyncAfter(30ms, [&] { seen += "c"; });
    queue.asyncAfter(10ms, [&] { seen += "a"; });
    queue.asyncAfter(10ms, [&] { seen += "b"; });  // same due time: post order
    queue.async([&] { seen += "x"; });

    struct Step {
        std::chrono::milliseconds by;
        std::size_t ran;
        const char* seen;
    };
    const Step steps[] = {
        {0ms, 1, "x"},       // ready work first, no delayed work yet
        {9ms, 0, "x"},       // one millisecond short of the first due time
        {1ms, 2, "xab"},     // exactly due
        {100ms, 1, "xabc"},  // well past
        {100ms, 0, "xabc"},
    };
    for (const auto& step : steps) {
        // The steps add up on one clock: the fourth ends at 0 + 9 + 1 + 100 = 110 ms, past the 30
        // ms of "c".
        EXPECT_EQ(queue.advance(step.by), step.ran) << "after " << step.by.count() << "ms";
        EXPECT_EQ(seen, step.seen);
    }
}

TEST(ManualQueue, RunUntilIdleDoesNotMoveTheClock) {
    ManualQueue queue;
    bool ran = false;
    queue.asyncAfter(1ms, [&] { ran = true; });
    EXPECT_EQ(queue.runUntilIdle(), 0u);
    EXPECT_FALSE(ran);
    EXPECT_EQ(queue.advance(1ms), 1u);
    EXPECT_TRUE(ran);
}

TEST(ManualQueue, WorkScheduledDuringAnAdvanceRunsWhenItFallsInTheWindow) {
    ManualQueue queue;
    std::vector<std::string> seen;
    queue.asyncAfter(10ms, [&] {
        seen.push_back("a@10");
        queue.asyncAfter(5ms, [&] { seen.push_back("b@15"); });
        queue.asyncAfter(50ms, [&] { seen.push_back("c@60"); });
        queue.async([&] { seen.push_back("now@10"); });
    });
    queue.asyncAfter(12ms, [&] { seen.push_back("d@12"); });
    // The window ends at 20 ms. The first piece runs at 10 and its plain post follows before the
    // clock goes on to 12; b falls due at 10 + 5 = 15, c only at 10 + 50 = 60. Four pieces run.
    EXPECT_EQ(queue.advance(20ms), 4u);
    EXPECT_EQ(seen, (std::vector<std::string>{"a@10", "now@10", "d@12", "b@15"}));
    // The clock stands at 20 ms: c is due 40 ms later.
    EXPECT_EQ(queue.advance(39ms), 0u);
    EXPECT_EQ(queue.advance(1ms), 1u);
    EXPECT_EQ(seen.back(), "c@60");
}

TEST(ManualQueue, CancelledWorkNeverRunsIsNotCountedAndIsReleased) {
    ManualQueue queue;
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    std::string seen;
    // The work owns a copy of the token, so once the test drops its own, the weak pointer tells
    // whether the queue still holds the work.
    auto dropped = queue.asyncAfter(10ms, [&seen, token] { seen += "dropped"; });
    token.reset();
    auto later = queue.asyncAfter(20ms, [&] { seen += "later"; });
    // Work due in the same advance cancels another that is also due.
    queue.asyncAfter(15ms, [&] {
        seen += "first,";
        later->cancel();
    });
    dropped->cancel();
    EXPECT_TRUE(watch.expired());
    // Only the piece at 15 ms counts: it cancels the one due at 20 ms before the clock gets there.
    EXPECT_EQ(queue.advance(30ms), 1u);
    EXPECT_EQ(seen, "first,");
    later->cancel();  // cancelling again, or after the fact, is harmless
}

TEST(ManualQueue, IsCurrentOnlyWhileRunningItsWork) {
    ManualQueue queue;
    ManualQueue other;
    bool inside = false;
    bool insideOther = true;
    queue.async([&] { inside = queue.isCurrent(); });
    // Both queues are pumped on this same thread, so the answer has to depend on whose work is
    // running, not on the thread.
    other.async([&] { insideOther = queue.isCurrent(); });
    EXPECT_FALSE(queue.isCurrent());
    queue.runUntilIdle();
    other.runUntilIdle();
    EXPECT_TRUE(inside);
    EXPECT_FALSE(insideOther);
    EXPECT_FALSE(queue.isCurrent());
}

TEST(ManualQueue, WaitsForWorkPostedFromAnotherThread) {
    ManualQueue queue;
    bool ran = false;
    std::thread poster([&] { queue.async([&] { ran = true; }); });
    std::size_t count = 0;
    // The bound of 100 waits makes a post that never arrives fail the test instead of hanging it.
    for (int i = 0; i < 100 && count == 0; ++i) count = queue.runUntilIdleOrWait(100ms);
    poster.join();
    EXPECT_EQ(count, 1u);
    EXPECT_TRUE(ran);
}

TEST(ManualQueue, DestructionDropsPendingWorkWithoutRunningIt) {
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    bool ran = false;
    std::shared_ptr<CancelHandle> handle;
    {
        ManualQueue queue;
        queue.async([&ran, token] { ran = true; });
        handle = queue.asyncAfter(1ms, [&ran, token] { ran = true; });
        // From here only the two pending pieces hold the token, so it expires only if both are
        // released.
        token.reset();
    }
    EXPECT_FALSE(ran);
    EXPECT_TRUE(watch.expired());
    handle->cancel();  // the handle may outlive its queue
}

}  // namespace
}  // namespace tovren

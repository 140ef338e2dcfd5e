/*
 * Checks the queue that runs work on its own thread, in real time: async posts and returns, sync
 * blocks until its work is done, and asyncAfter returns a handle that can cancel. Since work runs
 * in post order, an empty sync acts as a barrier, after which a test can read plain variables that
 * earlier work wrote. Timers get no such promise from one sync, so tests that cancel them use
 * drain, and the ordered timer test waits on a promise.
 */
#include "support/SerialQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/Log.h"

namespace tovren {
namespace {

using namespace std::chrono_literals;

// A cancelled timer hands its aborted handler back to the queue when the
// cancel runs there; two round trips make sure both have been through.
void drain(SerialQueue& queue) {
    queue.sync([] {});
    queue.sync([] {});
}

TEST(SerialQueue, RunsWorkInPostOrderOnePieceAtATime) {
    SerialQueue queue("order");
    std::vector<int> seen;
    std::atomic<int> inside{0};
    bool overlapped = false;
    for (int i = 0; i < 500; ++i) {
        queue.async([&, i] {
            // fetch_add returns the count before the addition, so anything but 0 means another
            // piece was still inside.
            if (inside.fetch_add(1) != 0) overlapped = true;
            seen.push_back(i);
            inside.fetch_sub(1);
        });
    }
    // The barrier also protects the captured locals: they are declared after the queue and so
    // destroyed before it, while its destructor would still run posted work.
    queue.sync([] {});
    ASSERT_EQ(seen.size(), 500u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(seen[i], i);
    EXPECT_FALSE(overlapped);
}

TEST(SerialQueue, KeepsEachPostersOrderAcrossThreads) {
    SerialQueue queue("posters");
    constexpr int posters = 4;
    constexpr int each = 200;
    std::vector<std::pair<int, int>> seen;
    std::vector<std::thread> threads;
    for (int p = 0; p < posters; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < each; ++i) queue.async([&, p, i] { seen.emplace_back(p, i); });
        });
    }
    // Joining first puts all 800 posts in line ahead of the barrier below.
    for (auto& t : threads) t.join();
    queue.sync([] {});
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(posters * each));
    std::vector<int> next(posters, 0);
    // next[p] is the number expected from poster p. Posters may interleave freely: (0,0), (1,0),
    // (0,1) passes, but (0,1) ahead of (0,0) fails.
    for (auto [p, i] : seen) EXPECT_EQ(i, next[p]++) << "poster " << p;
}

TEST(SerialQueue, WorkPostedBeforeAHandOffRunsFirst) {
    // Work posted on the queue, then a hand-off to another thread that posts:
    // the queue's own post must still run first.
    SerialQueue queue("handoff");
    std::vector<int> seen;
    std::promise<void> handedOff;
    std::thread other;
    queue.async([&] {
        queue.async([&] { seen.push_back(1); });
        other = std::thread([&] {
            queue.async([&] { seen.push_back(2); });
            handedOff.set_value();
        });
        // Holding the queue here keeps the first post waiting until the second is in line too, so
        // both compete for the order.
        handedOff.get_future().wait();
    });
    // The outer work assigns the thread object, so it must have finished before the join.
    queue.sync([] {});
    other.join();
    // The first sync may have been posted before the outer work ran, and so ahead of the two inner
    // pieces. This one is certain to come after them.
    queue.sync([] {});
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST(SerialQueue, SyncRunsOnTheQueueAndWaitsForTheWork) {
    SerialQueue queue("sync");
    std::vector<int> seen;
    queue.async([&] { seen.push_back(1); });
    bool wasCurrent = false;
    queue.sync([&] {
        wasCurrent = queue.isCurrent();
        seen.push_back(2);
    });
    EXPECT_TRUE(wasCurrent);
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST(SerialQueue, SyncPassesTheWorksExceptionToTheCaller) {
    SerialQueue queue("sync-throws");
    EXPECT_THROW(queue.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
    // The queue keeps working afterwards.
    int value = 0;
    queue.sync([&] { value = 7; });
    EXPECT_EQ(value, 7);
}

TEST(SerialQueue, WorkThatThrowsIsLoggedAndDoesNotStopTheQueue) {
    std::vector<std::string> lines;
    // The sink runs on whichever thread logs, here the queue's, while the vector belongs to the
    // test's thread.
    std::mutex linesMutex;
    setLogSink([&](std::string_view line) {
        std::lock_guard lock(linesMutex);
        lines.emplace_back(line);
    });
    {
        // The scope destroys the queue before the sink is removed and the lines are read, so no
        // work of its can log any more.
        SerialQueue queue("async-throws");
        queue.async([] { throw std::runtime_error("boom"); });
        int value = 0;
        queue.sync([&] { value = 1; });
        EXPECT_EQ(value, 1);
    }
    setLogSink({});
    EXPECT_EQ(lines, (std::vector<std::string>{"[tovren] queue async-throws: work failed: boom"}));
}

TEST(SerialQueueDeathTest, SyncFromItsOwnThreadAborts) {
    // This style runs the test afresh in a new process instead of continuing from a bare fork,
    // which suits code that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            SerialQueue queue("self-sync");
            queue.sync([&] { queue.sync([] {}); });
        },
        "sync called on queue self-sync from its own thread");
}

TEST(SerialQueue, IsCurrentOnlyInsideItsOwnWork) {
    SerialQueue queue("current");
    SerialQueue other("other");
    EXPECT_FALSE(queue.isCurrent());
    bool inside = false;
    bool insideOther = true;
    queue.sync([&] { inside = queue.isCurrent(); });
    other.sync([&] { insideOther = queue.isCurrent(); });
    EXPECT_TRUE(inside);
    EXPECT_FALSE(insideOther);
    EXPECT_EQ(queue.label(), "current");
}

TEST(SerialQueue, DelayedWorkRunsOnTheQueueInDueOrder) {
    SerialQueue queue("delayed");
    std::vector<int> seen;
    std::promise<void> done;
    bool onQueue = false;
    // The longer delay is posted first, so that due order and post order differ.
    queue.asyncAfter(60ms, [&] {
        seen.push_back(2);
        onQueue = queue.isCurrent();
        done.set_value();
    });
    queue.asyncAfter(1ms, [&] { seen.push_back(1); });
    done.get_future().wait();
    // The promise is fulfilled from inside the last piece. The sync waits until that piece has
    // returned, before the promise and the other locals go away.
    queue.sync([] {});
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    EXPECT_TRUE(onQueue);
}

TEST(SerialQueue, CancelledDelayedWorkNeverRunsAndIsReleased) {
    SerialQueue queue("cancel");
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    bool ran = false;
    // With an hour to go the timer cannot fire during the test, so only the cancel can release the
    // work.
    auto handle = queue.asyncAfter(1h, [&ran, token] { ran = true; });
    token.reset();
    handle->cancel();
    handle->cancel();  // a second cancel is harmless
    drain(queue);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(watch.expired()) << "a cancelled timer must not keep its work alive";
}

TEST(SerialQueue, CancelOnTheQueueWinsOverAnAlreadyFiredTimer) {
    // The timer is due at once; on the queue it is cancelled after its
    // handler may already be waiting in line. It must never run.
    SerialQueue queue("cancel-self");
    std::atomic<int> ran{0};
    for (int round = 0; round < 100; ++round) {
        queue.sync([&] {
            auto handle = queue.asyncAfter(0ms, [&] { ++ran; });
            // Starting the timer and posting its cancel happen in one piece of work, so the
            // timer's own work cannot get in between. The captured handle stays alive until the
            // cancel runs.
            queue.async([handle] { handle->cancel(); });
        });
    }
    drain(queue);
    EXPECT_EQ(ran.load(), 0);
}

TEST(SerialQueue, DestructionRunsPostedWorkAndDropsDelayedWork) {
    std::atomic<int> ran{0};
    bool delayedRan = false;
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    std::shared_ptr<CancelHandle> handle;
    {
        SerialQueue queue("closing");
        std::promise<void> gate;
        // The waiting work keeps its own copy of the shared future, because the promise and this
        // variable are destroyed before the queue is.
        auto opened = gate.get_future().share();
        // Hold the queue so that the work below is still pending when the
        // destructor starts.
        queue.async([opened] { opened.wait(); });
        for (int i = 0; i < 100; ++i) queue.async([&] { ++ran; });
        handle = queue.asyncAfter(1h, [&delayedRan, token] { delayedRan = true; });
        token.reset();
        gate.set_value();
    }
    // Work still in line when the destructor starts is run, not dropped, so the count reaches the
    // full 100.
    EXPECT_EQ(ran.load(), 100);
    EXPECT_FALSE(delayedRan);
    EXPECT_TRUE(watch.expired());
    // The handle may outlive its queue; cancelling it then does nothing.
    handle->cancel();
    EXPECT_FALSE(delayedRan);
}

}  // namespace
}  // namespace tovren

#include <gtest/gtest.h>

#include <glib.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/AppPaths.h"
#include "platform/GLibMainQueue.h"
#include "platform/ProcessInfo.h"
#include "testkit/ScopedVariable.h"

namespace tovren {
namespace {

using testkit::ScopedVariable;

TEST(ProcessInfo, StartTimeOfThisProcessLiesInThePast) {
    const auto started = ProcessInfo::startTime(getpid());
    ASSERT_TRUE(started);
    const auto now = std::chrono::system_clock::now();
    EXPECT_LE(*started, now + std::chrono::milliseconds(20));  // one clock tick of slack
    EXPECT_GT(*started, now - std::chrono::hours(24));
}

TEST(ProcessInfo, UnknownProcessesHaveNoStartTime) {
    EXPECT_EQ(ProcessInfo::startTime(0), std::nullopt);
    EXPECT_EQ(ProcessInfo::startTime(-5), std::nullopt);
    EXPECT_EQ(ProcessInfo::startTime(0x7ffffff0), std::nullopt);
}

TEST(AppPaths, LogsFollowXdgStateHome) {
    {
        ScopedVariable state("XDG_STATE_HOME", "/var/tmp/state");
        EXPECT_EQ(AppPaths::agentLogFile(),
                  std::filesystem::path("/var/tmp/state/Tovren/logs/agentd.log"));
    }
    {
        // A relative value is ignored, as the base-directory rules say.
        ScopedVariable state("XDG_STATE_HOME", "relative/state");
        ScopedVariable home("HOME", "/home/someone");
        EXPECT_EQ(AppPaths::agentLogFile(),
                  std::filesystem::path("/home/someone/.local/state/Tovren/logs/agentd.log"));
    }
    EXPECT_EQ(AppPaths::agentLogFile("/tmp/tovren-qa-1"),
              std::filesystem::path("/tmp/tovren-qa-1/Library/Logs/Tovren/agentd.log"));
}

TEST(AppPaths, TemporaryFolder) {
    {
        ScopedVariable tmp("TMPDIR", "/var/tmp");
        EXPECT_EQ(AppPaths::temporaryFolder(), std::filesystem::path("/var/tmp"));
    }
    ScopedVariable tmp("TMPDIR", std::nullopt);
    EXPECT_EQ(AppPaths::temporaryFolder(), std::filesystem::path("/tmp"));
}

class MainQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
    }
    void TearDown() override {
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    void drain() {
        while (g_main_context_iteration(context_, FALSE)) {
        }
    }
    GMainContext* context_ = nullptr;
};

TEST_F(MainQueueTest, RunsWorkInOrderOnTheContext) {
    GLibMainQueue queue(context_);
    std::vector<int> ran;
    bool current = false;
    queue.async([&] {
        ran.push_back(1);
        current = queue.isCurrent();
    });
    queue.async([&] { ran.push_back(2); });
    queue.async([&] { ran.push_back(3); });
    EXPECT_TRUE(ran.empty());
    drain();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(current);
}

TEST_F(MainQueueTest, DelayedWorkRunsUnlessCancelled) {
    GLibMainQueue queue(context_);
    bool cancelledRan = false;
    bool ran = false;
    auto handle = queue.asyncAfter(std::chrono::milliseconds(1), [&] { cancelledRan = true; });
    queue.asyncAfter(std::chrono::milliseconds(1), [&] { ran = true; });
    handle->cancel();
    while (!ran) g_main_context_iteration(context_, TRUE);  // blocks until the timer fires
    EXPECT_FALSE(cancelledRan);
}

}  // namespace
}  // namespace tovren

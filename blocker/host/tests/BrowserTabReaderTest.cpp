// The tab reader's contract: one read at a time, an answer within the time
// limit or none, and the completion once on the main queue.
#include <gtest/gtest.h>

#include "BlockerHostFakes.h"
#include "blocker/host/BrowserTabReader.h"
#include "support/SerialQueue.h"

namespace tovren {
namespace {

using hosttest::FakeWaits;

// The queues are driven by hand, so each test decides when the lookup and the completions run. The
// queues, the waits and the count are declared ahead of the reader because members are built in
// declaration order and the reader is constructed from them. The lookup echoes the pid it was
// given, which lets a test tie an answer to its request.
struct ReaderTest : ::testing::Test {
    ManualQueue main;
    ManualQueue worker;
    FakeWaits waits;
    int lookups = 0;
    BrowserTabReader reader{main, worker, waits, [this](SupportedBrowser, std::int32_t pid, std::optional<BrowserFrontWindow>) {
                                ++lookups;
                                BrowserTab tab;
                                tab.pid = pid;
                                tab.url = "example.org/";
                                return std::optional<BrowserTab>(tab);
                            }};
    std::vector<std::optional<BrowserTab>> answers;
    // Each completion adds one entry, even when it brings no tab, so the size of answers counts
    // completions and an empty entry means the read gave none.
    std::function<void(std::optional<BrowserTab>)> record() {
        return [this](std::optional<BrowserTab> tab) { answers.push_back(std::move(tab)); };
    }
};

TEST_F(ReaderTest, AnswerInTimeArrivesOnceOnTheMainQueue) {
    reader.read(SupportedBrowser::chrome, 42, std::nullopt, record());
    EXPECT_TRUE(reader.busy());
    worker.runUntilIdle();
    EXPECT_TRUE(answers.empty()) << "not before the main queue runs";
    main.runUntilIdle();
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_TRUE(answers[0]);
    EXPECT_EQ(answers[0]->pid, 42);
    EXPECT_FALSE(reader.busy());
    // The limit's wait was cancelled: firing it late changes nothing.
    FakeWaits::fire(waits.waits.back(), true);
    EXPECT_EQ(answers.size(), 1u);
}

TEST_F(ReaderTest, ReadWhileBusyGetsNoTabAtOnceWithoutALookup) {
    reader.read(SupportedBrowser::chrome, 42, std::nullopt, record());
    reader.read(SupportedBrowser::chrome, 42, std::nullopt, record());
    main.runUntilIdle();
    ASSERT_EQ(answers.size(), 1u);
    // The worker has not run yet, so this first entry can only be the second read's refusal; the
    // first read's tab comes later as answers[1].
    EXPECT_FALSE(answers[0]);
    worker.runUntilIdle();
    main.runUntilIdle();
    EXPECT_EQ(lookups, 1);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_TRUE(answers[1]);
}

TEST_F(ReaderTest, OverrunAnswersNoneAtTheLimitAndStaysBusyUntilTheLookupEnds) {
    reader.read(SupportedBrowser::chrome, 42, std::nullopt, record());
    ASSERT_EQ(waits.waits.size(), 1u);
    EXPECT_DOUBLE_EQ(waits.waits[0]->seconds, 1.0);
    FakeWaits::fire(waits.waits[0], true);  // a second passed; the lookup still runs
    // The main queue is not run before this check: firing the wait delivers the answer by itself.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers[0]);
    // The lookup still sits on the worker queue, so a further read is refused although the first
    // was already answered.
    EXPECT_TRUE(reader.busy());
    reader.read(SupportedBrowser::chrome, 42, std::nullopt, record());
    main.runUntilIdle();
    EXPECT_EQ(answers.size(), 2u);
    EXPECT_FALSE(answers[1]);

    worker.runUntilIdle();  // the lookup ends at last
    main.runUntilIdle();
    EXPECT_EQ(answers.size(), 2u) << "the late answer goes nowhere";
    EXPECT_FALSE(reader.busy());
    reader.read(SupportedBrowser::chrome, 42, std::nullopt, record());
    worker.runUntilIdle();
    main.runUntilIdle();
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_TRUE(answers[2]);
}

}  // namespace
}  // namespace tovren

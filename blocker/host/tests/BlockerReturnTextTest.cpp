// The card's texts and the card's placement.
#include <gtest/gtest.h>

#include "blocker/host/BlockerReturnPlacement.h"
#include "blocker/host/BlockerReturnText.h"

namespace tovren {
namespace {

namespace text = BlockerReturnText;
namespace placement = BlockerReturnPlacement;

std::string at(BlockerDate date) { return "T" + std::to_string(static_cast<long>(date)); }

TEST(ReturnTextTest, HeadlineFollowsRestTaskAndHours) {
    BlockerReturnContent c{"app:x", "Slack"};
    struct Case {
        const char* name;
        std::optional<std::string> task;
        std::optional<BlockerDate> until;
        bool continuous;
        std::optional<BlockerDate> rest;
        std::string app;
        std::string browser;
    };
    // The rows fix an order of precedence: a rest beats a task, and a task beats the hours. The
    // last two rows therefore also set the fields that must lose.
    const Case cases[] = {
        {"plain", {}, {}, false, {}, "Slack is blocked", "Slack is blocked"},
        {"hours", {}, 90, false, {}, "Slack is blocked\nuntil T90", "Slack is blocked until T90"},
        {"continuous",
         {},
         {},
         true,
         {},
         "Slack is blocked\nby your hours.",
         "Slack is blocked\nby your hours."},
        {"task hides hours", "Write", 90, true, {}, "Slack is blocked", "Slack is blocked"},
        {"rest", "Write", 90, false, 400, "Slack keeps coming back.", "Slack keeps coming back."},
    };
    for (const Case& k : cases) {
        // One content object serves all rows, so each field is assigned even when empty; otherwise
        // a row would inherit values from the one before.
        c.taskTitle = k.task;
        c.hoursUntil = k.until;
        c.continuousHours = k.continuous;
        c.restUntil = k.rest;
        EXPECT_EQ(text::headline(c, false, at), k.app) << k.name;
        // The browser wording differs only for hours with an end, where a space replaces the line
        // break.
        EXPECT_EQ(text::headline(c, true, at), k.browser) << k.name;
    }
}

TEST(ReturnTextTest, ButtonsAndLines) {
    BlockerReturnContent c{"app:x", "Slack"};
    EXPECT_EQ(text::backTitle(c), "Back to Tovren");
    // Without a rest date there is no line at all, rather than an empty string.
    EXPECT_FALSE(text::restLine(c, at));
    c.taskTitle = "Write the report";
    c.restUntil = 400;
    EXPECT_EQ(text::backTitle(c), "Back to Write the report");
    EXPECT_EQ(text::restLine(c, at), std::optional<std::string>("Blocking it again at T400."));
    EXPECT_EQ(text::confirmQuestion(c), "Open Slack for 5 minutes?");
    EXPECT_EQ(text::openAccessibleLabel(c), "Open Slack for 5 minutes");
}

TEST(ReturnTextTest, CountdownAndItsAccessibleLabel) {
    struct Case {
        BlockerReturnStage stage;
        std::optional<std::string> shown;
        std::string label;
    };
    // Seconds are padded to two digits and a negative wait counts as 0. Stages without a wait have
    // no countdown, and their label ends in "5 min".
    const Case cases[] = {
        {BlockerReturnStage::waiting(7), "0:07", "Let me in for 5 minutes. Wait 7 seconds"},
        {BlockerReturnStage::waiting(10), "0:10", "Let me in for 5 minutes. Wait 10 seconds"},
        {BlockerReturnStage::waiting(-2), "0:00", "Let me in for 5 minutes. Wait 0 seconds"},
        {BlockerReturnStage::blocked(), std::nullopt, "Let me in for 5 min"},
        {BlockerReturnStage::confirm(), std::nullopt, "Let me in for 5 min"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text::countdown(c.stage), c.shown) << c.label;
        EXPECT_EQ(text::passAccessibleLabel(c.stage), c.label);
    }
}

TEST(ReturnPlacementTest, CardGoesToTheDisplayHoldingMostOfTheAppsFrontWindow) {
    const placement::Screen left{{0, 0, 1600, 1000}, {0, 30, 1600, 970}};
    const placement::Screen right{{1600, 0, 1920, 1080}, {1600, 0, 1920, 1040}};
    const std::vector<placement::Screen> screens{left, right};
    using W = placement::Window;
    struct Case {
        const char* name;
        std::vector<W> windows;
        std::optional<BrowserBounds> expected;
    };
    // Overlap decides: x from 1400 to 2200 puts 200 on the left display and 600 on the right,
    // while 1200 to 2000 puts 400 on each, so the first listed display wins. Windows are listed
    // front to back, and only the app's first eligible one counts.
    const Case cases[] = {
        {"mostly right", {W{7, {1400, 100, 800, 600}}}, right.visibleFrame},
        {"exact tie goes to the first", {W{7, {1200, 100, 800, 600}}}, left.visibleFrame},
        {"front-most window of the app wins",
         {W{9, {1700, 0, 500, 500}}, W{7, {100, 100, 500, 500}}, W{7, {1700, 100, 500, 500}}},
         left.visibleFrame},
        {"docks and minimised windows are skipped",
         {W{7, {0, 0, 1600, 30}, false}, W{7, {100, 100, 500, 500}, true, true},
          W{7, {1700, 100, 500, 500}}},
         right.visibleFrame},
        {"no window of the app", {W{9, {100, 100, 500, 500}}}, std::nullopt},
        {"off every display", {W{7, {5000, 5000, 500, 500}}}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(placement::appDisplay(7, c.windows, screens), c.expected) << c.name;
    }
    // With no displays there is nothing to choose, even for a window that would qualify.
    EXPECT_FALSE(placement::appDisplay(7, {W{7, {0, 0, 10, 10}}}, {}));
}

TEST(ReturnPlacementTest, CentredRectangle) {
    // The area's own origin is added: 0 + (1600 - 440) / 2 = 580 and 30 + (970 - 300) / 2 = 365.
    EXPECT_EQ(placement::centred({0, 30, 1600, 970}, 440, 300),
              (BrowserBounds{580, 365, 440, 300}));
    // Odd sizes leave halves, which round up here: 1600 + 739.5 gives 2340 and 369.5 gives 370.
    EXPECT_EQ(placement::centred({1600, 0, 1920, 1040}, 441, 301),
              (BrowserBounds{2340, 370, 441, 301}));
}

}  // namespace
}  // namespace tovren

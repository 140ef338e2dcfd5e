/*
 * Checks the two halves of the focus window's layout: which presentation and content height a view
 * name stands for, and where a compact window ends up when it is resized on a given screen. The
 * frame cases are plain numbers, so no real window or display is needed.
 */
#include <gtest/gtest.h>

#include "guards/FocusWindowLayout.h"

namespace tovren {
namespace {

using Presentation = FocusWindowLayout::Presentation;

// Names match by exact case, so "Full" is unknown. The absent height means two things in this
// table: "full" has no fixed height, and an unknown name is never asked for one.
TEST(FocusWindowLayout, Presentations) {
    const std::vector<std::tuple<std::string, std::optional<Presentation>, std::optional<int>>>
        cases = {
            {"compact", Presentation::compact, 240},
            {"player", Presentation::player, 240},
            {"sound", Presentation::sound, 620},
            {"sound-idle", Presentation::soundIdle, 328},
            {"end-confirm", Presentation::endConfirm, 360},
            {"full", Presentation::full, std::nullopt},
            {"Full", std::nullopt, std::nullopt},
            {"mini", std::nullopt, std::nullopt},
            {"", std::nullopt, std::nullopt},
        };
    for (const auto& [view, presentation, height] : cases) {
        EXPECT_EQ(FocusWindowLayout::presentation(view), presentation) << view;
        if (presentation) {
            EXPECT_EQ(FocusWindowLayout::contentHeight(*presentation), height) << view;
        }
    }
}

// Here y grows downward and the screen's bottom lies at 30 + 970 = 1000. A top of 700 leaves 300,
// so a height of 620 shrinks to 300. A top of 900 leaves only 100, less than the minimum of 240,
// so the window gets 240 and moves up to 1000 - 240 = 760. Sideways only the position gives way:
// 1600 - 400 = 1200.
TEST(FocusWindowLayout, CompactFramesStayOnTheScreen) {
    const ScreenArea screen{0, 30, 1600, 970};  // a panel of 30 at the top
    struct Case {
        const char* what;
        WindowFrame current;
        WindowSize size;
        std::optional<ScreenArea> screen;
        WindowFrame expected;
    };
    const std::vector<Case> cases = {
        {"keeps the top-left corner",
         {WindowPoint{100, 80}, {1360, 860}},
         {400, 240},
         screen,
         {WindowPoint{100, 80}, {400, 240}}},
        {"no screen: only the size changes",
         {WindowPoint{-50, 5000}, {1360, 860}},
         {400, 620},
         std::nullopt,
         {WindowPoint{-50, 5000}, {400, 620}}},
        {"too tall below its top: shorter, not below the minimum",
         {WindowPoint{100, 700}, {1360, 860}},
         {400, 620},
         screen,
         {WindowPoint{100, 700}, {400, 300}}},
        {"near the bottom: the minimum height, moved up",
         {WindowPoint{100, 900}, {900, 600}},
         {400, 620},
         screen,
         {WindowPoint{100, 760}, {400, 240}}},
        {"a screen lower than the window",
         {WindowPoint{0, 0}, {900, 600}},
         {400, 620},
         ScreenArea{0, 0, 800, 500},
         {WindowPoint{0, 0}, {400, 500}}},
        {"a screen lower than the minimum",
         {WindowPoint{0, 0}, {900, 600}},
         {400, 240},
         ScreenArea{0, 0, 800, 200},
         {WindowPoint{0, 0}, {400, 200}}},
        {"near the right edge: moved left",
         {WindowPoint{1400, 100}, {900, 600}},
         {400, 240},
         screen,
         {WindowPoint{1200, 100}, {400, 240}}},
        {"left of the screen: moved right",
         {WindowPoint{-300, 100}, {900, 600}},
         {400, 240},
         screen,
         {WindowPoint{0, 100}, {400, 240}}},
        {"above the visible top: moved down",
         {WindowPoint{10, 0}, {900, 600}},
         {400, 620},
         screen,
         {WindowPoint{10, 30}, {400, 620}}},
        {"second monitor",
         {WindowPoint{1700, 50}, {900, 600}},
         {400, 360},
         ScreenArea{1600, 0, 1920, 1080},
         {WindowPoint{1700, 50}, {400, 360}}},
        {"position unknown: the visible height",
         {std::nullopt, {1360, 860}},
         {400, 620},
         ScreenArea{0, 0, 1280, 500},
         {std::nullopt, {400, 500}}},
        {"position unknown, room enough",
         {std::nullopt, {1360, 860}},
         {400, 328},
         screen,
         {std::nullopt, {400, 328}}},
    };
    for (const auto& c : cases) {
        // The minimum height is taken from the layout itself, while the expected frames spell out
        // 240; changing the constant means working out those rows again. A screen lower than the
        // minimum wins over it, as the row with 200 shows.
        EXPECT_EQ(FocusWindowLayout::compactFrame(
                      c.current, c.size, FocusWindowLayout::compactMinimum.height, c.screen),
                  c.expected)
            << c.what;
    }
}

}  // namespace
}  // namespace tovren

/*
 * Checks that a run's data folder decides where the calendar state is kept and, for QA runs, what
 * the title ends with.
 */
#include "calendar/desktop/DesktopCalendarHost.h"

#include <gtest/gtest.h>

#include "support/AppDataFolder.h"

namespace tovren {
namespace {

TEST(DesktopCalendarHostTest, StateFileAndTitleFollowTheRunsDataFolder) {
    EXPECT_EQ(calendarStateFile(std::filesystem::path("/tmp/run-7")),
              std::filesystem::path("/tmp/run-7/calendar/calendar.json"));
    // An empty path counts as no folder: both use the application data folder directly, without
    // the calendar subfolder.
    EXPECT_EQ(calendarStateFile(std::nullopt), applicationDataFolder() / "calendar.json");
    EXPECT_EQ(calendarStateFile(std::filesystem::path()),
              applicationDataFolder() / "calendar.json");

    // QA takes precedence over development. Its suffix is the folder's last name, and /tmp/run-7/
    // must still give run-7 although filename() is empty after a trailing slash.
    struct Case {
        bool qa;
        bool development;
        std::optional<std::filesystem::path> dataDir;
        const char* title;
    } cases[] = {
        {true, false, std::filesystem::path("/tmp/run-7"), "Tovren QA run-7"},
        {true, false, std::filesystem::path("/tmp/run-7/"), "Tovren QA run-7"},
        {true, true, std::nullopt, "Tovren QA unknown"},
        {false, true, std::filesystem::path("/tmp/run-7"), "Tovren DEV"},
        {false, false, std::filesystem::path("/tmp/run-7"), "Tovren"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(calendarTitleFor(c.qa, c.development, c.dataDir), c.title) << c.title;
    }
}

}  // namespace
}  // namespace tovren

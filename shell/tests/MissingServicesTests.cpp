// The start-up line about missing desktop services: each missing service
// names what is off and the package that brings it back, all in one line.
#include <gtest/gtest.h>

#include "shell/MissingServices.h"

namespace tovren {
namespace {

TEST(MissingServices, EachMissingServiceNamesItsPackageInOneLine) {
    const DesktopServices all{true, true, true, true, true};
    EXPECT_EQ(MissingServices::note(all), std::nullopt);

    const struct {
        bool DesktopServices::*present;
        const char* package;
    } services[] = {
        {&DesktopServices::calendarStore, "evolution-data-server"},
        {&DesktopServices::accessibilityBus, "at-spi2-core"},
        {&DesktopServices::secretService, "gnome-keyring"},
        {&DesktopServices::location, "geoclue-2.0"},
        {&DesktopServices::applicationTool, "libglib2.0-bin"},
    };
    const auto none = MissingServices::note(DesktopServices{});
    ASSERT_TRUE(none);
    EXPECT_EQ(none->find('\n'), std::string::npos);
    for (const auto& missing : services) {
        SCOPED_TRACE(missing.package);
        EXPECT_NE(none->find(missing.package), std::string::npos) << *none;
        DesktopServices one = all;
        one.*missing.present = false;
        const auto line = MissingServices::note(one);
        ASSERT_TRUE(line);
        for (const auto& other : services) {
            EXPECT_EQ(line->find(other.package) != std::string::npos, &other == &missing) << *line;
        }
    }
}

}  // namespace
}  // namespace tovren

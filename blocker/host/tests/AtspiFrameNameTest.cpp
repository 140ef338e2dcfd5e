// Which of a browser's frames belongs to the window in front: a frame's
// accessible name against the window's title.
#include <gtest/gtest.h>

#include "blocker/host/AtspiBrowserLookup.h"

namespace tovren {
namespace {

using Fit = AtspiBrowserLookup::FrameName;

TEST(AtspiFrameNameTest, TheTitleOrTheTitleWithAWordInBrackets) {
    struct Case {
        const char* name;
        const char* title;
        Fit fit;
    };
    const Case cases[] = {
        {"Loopback page / - Chromium", "Loopback page / - Chromium", Fit::title},
        // Chromium's private window names its frame so; its title does not.
        {"Loopback page / - Chromium (Incognito)", "Loopback page / - Chromium", Fit::markedTitle},
        {"Loopback page / - Chromium (Guest)", "Loopback page / - Chromium", Fit::markedTitle},
        // Another page whose title begins like this one's.
        {"Loopback page / - Chromium and more", "Loopback page / - Chromium", Fit::other},
        {"Loopback page / - Chromium (a) (b)", "Loopback page / - Chromium", Fit::other},
        {"Loopback page / - Chromium ()", "Loopback page / - Chromium", Fit::other},
        {"Loopback page / - Chromium (Incognito", "Loopback page / - Chromium", Fit::other},
        {"Loopback page /away - Chromium", "Loopback page / - Chromium", Fit::other},
        {"Loopback page / - Chromium", "Loopback page / - Chromium (Incognito)", Fit::other},
        // A window without a title tells nothing.
        {"", "", Fit::other},
        {"Loopback page / - Chromium", "", Fit::other},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AtspiBrowserLookup::frameNameFits(c.name, c.title), c.fit)
            << "'" << c.name << "' for '" << c.title << "'";
    }
}

}  // namespace
}  // namespace tovren

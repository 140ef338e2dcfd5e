// Naming an app by its desktop-entry id from the id a compositor reports.
#include <gtest/gtest.h>

#include <fstream>

#include "blocker/host/DesktopEntryIds.h"
#include "testkit/TempFolder.h"

namespace tovren {
namespace {

TEST(DesktopEntryIdsTest, ReportedIdsResolveToInstalledEntries) {
    testkit::TempFolder first("tovren-entries-");
    testkit::TempFolder second("tovren-entries-");
    std::filesystem::create_directories(first / "kde");
    std::ofstream(first / "org.gnome.TextEditor.desktop") << "[Desktop Entry]\nName=Text\n";
    std::ofstream(first / "firefox-esr.desktop")
        << "[Desktop Entry]\nName=Firefox\nStartupWMClass=Navigator\n";
    std::ofstream(first / "kde" / "org.kde.kate.desktop") << "[Desktop Entry]\nName=Kate\n";
    // A later folder's entry of the same name loses to the first.
    std::ofstream(second / "ORG.GNOME.TEXTEDITOR.desktop") << "[Desktop Entry]\nName=Other\n";
    const auto ids = DesktopEntryIds::load(
        std::vector<std::string>{first.path().string(), second.path().string()});
    struct Case {
        const char* reported;
        const char* id;
    };
    for (const Case& c : {
             Case{"org.gnome.TextEditor", "org.gnome.TextEditor"},
             Case{"org.gnome.texteditor", "org.gnome.TextEditor"},  // case ignored
             Case{"org.gnome.TextEditor.desktop", "org.gnome.TextEditor"},  // KWin's habit
             Case{"navigator", "firefox-esr"},                     // StartupWMClass
             Case{"kde-org.kde.kate", "kde-org.kde.kate"},         // a sub-folder's id
             Case{"org.tovren.BlockedProbe", "org.tovren.BlockedProbe"},  // no entry: as is
             Case{"", ""},
         }) {
        EXPECT_EQ(ids.resolve(c.reported), c.id) << c.reported;
    }
}

}  // namespace
}  // namespace tovren

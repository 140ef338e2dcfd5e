// Naming an app by its desktop-entry id from the id a compositor reports.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "blocker/host/DesktopEntryIds.h"
#include "testkit/ScopedVariable.h"
#include "testkit/TempFolder.h"

namespace tovren {

void PrintTo(const DesktopEntryIds::Command& c, std::ostream* out) {
    *out << "{" << c.program << " @ " << c.resolved << " by " << c.interpreter << ", operands "
         << ::testing::PrintToString(c.operands) << ", options "
         << ::testing::PrintToString(c.options) << "}";
}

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

TEST(DesktopEntryIdsTest, ExecValuesNameTheProgramItsOperandsAndOptions) {
    using Command = DesktopEntryIds::Command;
    testkit::ScopedVariable path("PATH", "/usr/bin:/bin");
    struct Case {
        const char* exec;
        std::optional<Command> command;
        // The entry's StartupWMClass.
        const char* windowClass = "";
    };
    const std::filesystem::path sh = std::filesystem::canonical("/bin/sh");
    for (const Case& c : {
             Case{"/usr/bin/chromium --force-renderer-accessibility %U",
                  Command{"x", "/usr/bin/chromium", "/usr/bin/chromium", sh, {},
                          {"--force-renderer-accessibility"}}},
             Case{"env GDK_BACKEND=x11 sh -c \"exec tool\" %f",
                  Command{"x", "sh", sh, {}, {"exec tool"}, {"-c"}}},
             Case{"\"/opt/My App/app\" --profile=a notes.txt %%u",
                  Command{"x", "/opt/My App/app", {}, {}, {"notes.txt"}, {"--profile=a"}}},
             // The class the entry gives its window after an option is that
             // option's value, which a process started under another class
             // lacks; another word after an option is still an operand.
             Case{"/opt/probe/probe -name Probe",
                  Command{"x", "/opt/probe/probe", {}, {}, {}, {"-name", "Probe"}}, "probe"},
             Case{"/opt/probe/probe -name Probe",
                  Command{"x", "/opt/probe/probe", {}, {}, {"Probe"}, {"-name"}}},
             Case{"/opt/app --class Other Probe",
                  Command{"x", "/opt/app", {}, {}, {"Other", "Probe"}, {"--class"}}, "Probe"},
             Case{"/opt/app Probe --class=Probe",
                  Command{"x", "/opt/app", {}, {}, {"Probe"}, {"--class=Probe"}}, "Probe"},
             Case{"env", std::nullopt},
             Case{"\"unclosed", std::nullopt},
         }) {
        EXPECT_EQ(DesktopEntryIds::commandOf("x", c.exec, c.windowClass), c.command)
            << c.exec << " (class " << c.windowClass << ")";
    }
}

}  // namespace
}  // namespace tovren

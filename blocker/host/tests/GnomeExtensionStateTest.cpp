// What GNOME Shell says of the extension, read into the reason blocking
// gives (the shells themselves are asked in wayland/), and the shell
// versions the built extension declares.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "blocker/host/gnome/GnomeExtensionState.h"
#include "support/Json.h"

namespace tovren {
namespace {

using Kind = DesktopHelperState::Kind;

TEST(GnomeExtensionStateTest, TheShellsAnswerAndTheSettingsGiveTheReason) {
    struct Case {
        const char* why;
        GnomeExtensionFacts facts;
        DesktopHelperState expected;
    };
    const auto facts = [](std::optional<int> state, bool installed = true, bool enabled = true,
                          bool allOff = false, std::string error = {}) {
        return GnomeExtensionFacts{true, state, std::move(error), "50.5", installed, enabled, allOff};
    };
    // The copy in place declaring `shells`, under a shell of `version`.
    const auto withShells = [](GnomeExtensionFacts f, std::vector<std::string> shells,
                               std::string version = "50.5") {
        f.installedShellVersions = std::move(shells);
        f.shellVersion = std::move(version);
        return f;
    };
    const Case cases[] = {
        {"no shell on the bus", GnomeExtensionFacts{},
         {Kind::unreachable, "GNOME Shell is not on the session bus"}},
        {"running", facts(1), {Kind::running, {}}},
        {"unknown to the shell, in place: loaded at the next login", facts(std::nullopt),
         {Kind::needsLogOut, {}}},
        {"unknown to the shell and not in place", facts(std::nullopt, false), {Kind::notInstalled, {}}},
        {"uninstalled", facts(99), {Kind::notInstalled, {}}},
        {"out of date names the shell", facts(4), {Kind::outOfDate, "GNOME Shell 50.5"}},
        {"out of date, the copy in place for older shells only",
         withShells(facts(4), {"48", "49", "5"}), {Kind::outOfDate, "GNOME Shell 50.5"}},
        {"out of date, the copy in place (an update) declares this shell: the next login",
         withShells(facts(4), {"49", "50"}), {Kind::needsLogOut, "GNOME Shell 50.5"}},
        {"out of date, the copy in place declares this shell's point release",
         withShells(facts(4), {"50.2"}), {Kind::needsLogOut, "GNOME Shell 50.5"}},
        {"out of date, the shell's version unknown", withShells(facts(4), {"50"}, ""),
         {Kind::outOfDate, {}}},
        {"failed with the shell's words", facts(3, true, true, false, "TypeError: x is undefined"),
         {Kind::failed, "TypeError: x is undefined"}},
        // The shell marks an extension it is still loading as failed until
        // the load ends; a failure it met carries its words.
        {"still loading: failed without words", facts(3), {Kind::starting, {}}},
        {"turned off in Extensions", facts(2, true, false),
         {Kind::disabled, "it is turned off in GNOME's Extensions"}},
        {"never turned on", facts(6, true, false),
         {Kind::disabled, "it is turned off in GNOME's Extensions"}},
        {"every extension off", facts(6, true, true, true),
         {Kind::disabled, "every extension is turned off"}},
        {"enabled, the shell still turning it on", facts(8), {Kind::starting, {}}},
        {"enabled but not yet on", facts(2), {Kind::starting, {}}},
        {"a state of a later shell", facts(42, true, true, false, "?"),
         {Kind::failed, "GNOME Shell reports the unknown state 42: ?"}},
    };
    for (const auto& c : cases) EXPECT_EQ(gnomeExtensionState(c.facts), c.expected) << c.why;
}

// An extension out of date for this shell asks for an update; one whose
// copy in place knows the shell already asks for a login.
TEST(GnomeExtensionStateTest, OutOfDateAsksForAnUpdateOrALoginAsTheCopyInPlaceKnowsTheShell) {
    struct Case {
        DesktopHelperState state;
        GnomeExtensionAdvice expected;
    };
    const Case cases[] = {
        {{Kind::outOfDate, "GNOME Shell 50.5"},
         {"Tovren's GNOME Shell extension does not know GNOME Shell 50.5.", "Update Tovren."}},
        {{Kind::needsLogOut, "GNOME Shell 50.5"},
         {"GNOME Shell loaded an older copy of Tovren's extension at login, which does not know "
          "GNOME Shell 50.5; the updated copy runs from the next login.",
          "Log out and back in once."}},
        {{Kind::needsLogOut, {}},
         {"GNOME Shell starts Tovren's newly installed extension only at the next login.",
          "Log out and back in once."}},
    };
    for (const auto& c : cases) EXPECT_EQ(gnomeExtensionAdvice(c.state), c.expected) << c.state.detail;
}

// Every major version from 43 to the newest the extension declares: a shell
// missing between them would mark it out of date.
TEST(GnomeExtensionStateTest, TheBuiltExtensionDeclaresEveryShellFrom43On) {
    std::ifstream file(std::filesystem::path(TOVREN_TEST_GNOME_EXTENSION_SOURCE) / "metadata.json");
    std::stringstream text;
    text << file.rdbuf();
    const auto metadata = json::parseObject(text.str());
    ASSERT_TRUE(metadata);
    std::set<int> declared;
    for (const auto& version : metadata->at("shell-version"))
        declared.insert(std::stoi(version.get<std::string>()));
    ASSERT_FALSE(declared.empty());
    EXPECT_EQ(*declared.begin(), 43);
    EXPECT_GE(*declared.rbegin(), 51) << "the newest shell the tests run";
    for (int major = 43; major <= *declared.rbegin(); ++major)
        EXPECT_TRUE(declared.contains(major)) << major << " is missing";
}

}  // namespace
}  // namespace tovren

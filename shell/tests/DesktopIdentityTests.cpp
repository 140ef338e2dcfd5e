/*
 * Checks when a running copy may write the desktop entry, using real folders because the answer
 * depends on what lies around the bundle. The first test varies the launch facts and the bundle's
 * place one by one from a case that writes. The second keeps the facts fixed and varies whether a
 * package has already put an entry beside the bundle.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "shell/DesktopIdentity.h"
#include "testkit/TempFolder.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;

TEST(DesktopIdentity, OnlyAnInstalledCopyWritesThePersonsDesktopEntry) {
    testkit::TempFolder temp("tovren-identity-");
    const fs::path installed = temp.path() / "opt" / "Tovren.app";
    const fs::path built = temp.path() / "build" / "Tovren.app";
    fs::create_directories(installed);
    fs::create_directories(built);
    // This file in the folder that holds the bundle is what sets the build tree apart from the
    // installed copy; the two bundles are otherwise alike.
    std::ofstream(temp.path() / "build" / "CMakeCache.txt") << "# a build tree\n";

    struct Case {
        const char* label;
        DesktopIdentity::EntryFacts facts;
        bool writes;
    };
    // The facts are given by position: owns the server, test run, development build, port served,
    // installed port, bundle. The first row writes, and the rows that refuse differ from a writing
    // row in one of these. Equal ports are what counts, so 56002 with 56002 writes while 55180
    // with 56002 does not.
    const Case cases[] = {
        {"installed, default port", {true, false, false, 55180, 55180, installed}, true},
        {"installed, written with dots",
         {true, false, false, 55180, 55180, installed / "." / ""},
         true},
        {"from a build tree", {true, false, false, 55180, 55180, built}, false},
        {"from a build tree, by a relative path",
         {true, false, false, 55180, 55180, temp.path() / "opt" / ".." / "build" / "Tovren.app"},
         false},
        {"another port", {true, false, false, 55181, 55180, installed}, false},
        {"test run", {true, true, false, 55180, 55180, installed}, false},
        {"development build", {true, false, true, 55180, 55180, installed}, false},
        {"another copy owns the server", {false, false, false, 55180, 55180, installed}, false},
        {"no bundle", {true, false, false, 55180, 55180, {}}, false},
        // The installed port as the settings give it: a copy serving there
        // counts as installed, the usual port then does not.
        {"installed port set, served there", {true, false, false, 56002, 56002, installed}, true},
        {"installed port set, the usual port",
         {true, false, false, 55180, 56002, installed},
         false},
        {"installed port set, from a build tree", {true, false, false, 56002, 56002, built}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DesktopIdentity::writesDesktopEntry(c.facts), c.writes) << c.label;
    }
}

TEST(DesktopIdentity, APackagedCopyLeavesItsEntryToThePackage) {
    testkit::TempFolder temp("tovren-identity-");
    const std::string id = "com.x.Tovren";
    // Installed by the install rules: the entry sits beside the bundle's
    // lib folder. Another prefix holds only the bundle.
    const fs::path packaged = temp.path() / "usr" / "lib" / "tovren" / "Tovren.app";
    const fs::path bare = temp.path() / "local" / "lib" / "tovren" / "Tovren.app";
    const fs::path elsewhere = temp.path() / "opt" / "tovren" / "Tovren.app";
    // All three bundles exist, so the differing answers come from the entry and the folder layout,
    // not from a missing bundle.
    for (const auto& bundle : {packaged, bare, elsewhere}) fs::create_directories(bundle);
    fs::create_directories(temp.path() / "usr" / "share" / "applications");
    // From usr/lib/tovren/Tovren.app the prefix is usr, which makes the package's entry
    // usr/share/applications/com.x.Tovren.desktop. The file name carries the identifier, so a copy
    // with another id does not find it and writes its own.
    std::ofstream(temp.path() / "usr" / "share" / "applications" / (id + ".desktop"))
        << "[Desktop Entry]\n";

    struct Case {
        const char* label;
        fs::path bundle;
        std::string identifier;
        bool writes;
    };
    // The dotted and slashed spellings lead to the same bundle, so they must find the same entry;
    // the prefix has to be worked out from the normalised path.
    const Case cases[] = {
        {"the package's entry is there", packaged, id, false},
        {"written with a trailing slash", packaged / "", id, false},
        {"by a relative path",
         temp.path() / "local" / ".." / "usr" / "lib" / "tovren" / "Tovren.app", id, false},
        {"an entry of another id", packaged, "com.x.Other", true},
        {"installed without an entry", bare, id, true},
        {"not under lib/tovren", elsewhere, id, true},
    };
    for (const Case& c : cases) {
        // These facts would write on their own, so a false here is due to the packaged entry.
        EXPECT_EQ(DesktopIdentity::writesDesktopEntry(
                      {true, false, false, 55180, 55180, c.bundle, c.identifier}),
                  c.writes)
            << c.label;
    }
}

}  // namespace
}  // namespace tovren

// What a build ships, read from its bundle's resources, and the one line at
// start on what it leaves out.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <vector>

#include "platform/BuildContents.h"
#include "testkit/TempFolder.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;

TEST(BuildContents, TheLineAtStartNamesWhatTheBundleLeavesOut) {
    struct Case {
        const char* label;
        bool resources;
        std::vector<const char*> folders;  // made in the resources
        std::optional<std::string> note;
    };
    const Case cases[] = {
        {"no resources",
         false,
         {},
         "this build leaves out agents, the command-line tool and health data"},
        {"neither folder",
         true,
         {},
         "this build leaves out agents, the command-line tool and health data"},
        {"only the agent daemon", true, {"agentd"}, "this build leaves out the command-line tool"},
        {"only the tool", true, {"bin"}, "this build leaves out agents and health data"},
        {"both", true, {"agentd", "bin"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        testkit::TempFolder folder;
        for (const char* name : c.folders) fs::create_directories(folder / name);
        // A file named like a folder ships nothing.
        if (c.folders.empty()) std::ofstream(folder / "bin") << "";
        const auto contents =
            BuildContents::of(c.resources ? std::optional(folder.path()) : std::nullopt);
        EXPECT_EQ(contents.leftOutNote(), c.note);
    }
}

}  // namespace
}  // namespace tovren

/*
 * Runs the command-line tool's installer against a temporary bundle and home folder, then checks
 * the files, the link and the exact log lines. The fixture puts a small script in the bundle as
 * the tool and collects log lines from SetUp until TearDown. Each test arranges what is in the
 * bundle or at the link path, calls install() and compares. Several tests install more than once,
 * so they clear `lines_` between the stages they want to tell apart.
 */
#include "agent/CLIInstaller.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/tests/AgentdTestSupport.h"
#include "support/Log.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;
using namespace agentdtest;

class CLIInstallerTest : public ::testing::Test {
protected:
    void SetUp() override {
        setLogSink([this](std::string_view line) { lines_.emplace_back(line); });
        // Mode 0700 differs from the 0755 expected of the installed copy, so a copy that merely
        // kept the bundle's permissions would fail.
        writeFile(bundle_.resources() / "bin" / "tovren", "#!/bin/sh\necho tovren\n",
                  fs::perms(0700));
    }
    // The sink holds `this`, so it is removed before the fixture's members are destroyed.
    void TearDown() override { setLogSink({}); }

    // Installs with the fixture's folders; `skip` is passed on as the installer's last argument.
    void install(bool skip = false) {
        CLIInstaller::installBundledCLI(bundle_.resources(), support_, bundle_.home(), skip);
    }
    fs::path link() const { return bundle_.home() / ".local/bin/tovren"; }
    fs::path installed() const { return support_ / "Tovren/bin/tovren"; }
    std::string installedLine() const { return "[tovren] CLI installed at " + link().string(); }

    FakeBundle bundle_;
    // Initialised from bundle_, which must therefore stay declared above it.
    fs::path support_ = bundle_.home() / ".local/share";
    std::vector<std::string> lines_;
};

TEST_F(CLIInstallerTest, InstallsAnExecutableCopyAndLinksIt) {
    // No ~/.local/bin yet; the copy in the bundle has other permissions.
    install();
    EXPECT_EQ(readFile(installed()), "#!/bin/sh\necho tovren\n");
    // The mask keeps the nine read, write and execute bits and drops the set-id and sticky bits
    // from the comparison.
    EXPECT_EQ(fs::status(installed()).permissions() & fs::perms::all, fs::perms(0755));
    ASSERT_TRUE(fs::is_symlink(link()));
    EXPECT_EQ(fs::read_symlink(link()), installed());
    EXPECT_FALSE(fs::exists(support_ / "Tovren/bin/.tovren.new"));
    // Comparing the whole vector also proves that nothing else was logged.
    EXPECT_EQ(lines_, std::vector<std::string>{installedLine()});

    // Again, over the installed copy and the link: the same result.
    writeFile(bundle_.resources() / "bin" / "tovren", "#!/bin/sh\necho newer\n", fs::perms(0755));
    install();
    // Read through the link, so this covers both the replaced copy and a link that still leads to
    // it.
    EXPECT_EQ(readFile(link()), "#!/bin/sh\necho newer\n");
}

TEST_F(CLIInstallerTest, DecidesByWhatIsAtTheLinkPath) {
    const fs::path aside = bundle_.home() / ".local/bin/tovren.legacy-repo-wrapper";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        bool linked;            // the link to the installed tool is made
        std::string untouched;  // otherwise: the text left at the path ("" for a folder)
        bool movedAside;
    } cases[] = {
        {"link to an old target",
         [&](const fs::path& at) { fs::create_symlink(bundle_.folder() / "old-tool", at); }, true,
         "", false},
        {"dangling link", [](const fs::path& at) { fs::create_symlink("/nonexistent/tovren", at); },
         true, "", false},
        {"legacy wrapper",
         [&](const fs::path& at) {
             // A file already waits at the moved-aside path, so the installer has to replace it
             // rather than stop. The text written next contains legacyNeedle, the one thing that
             // sets this case apart from the user's own file, which must stay.
             writeFile(aside, "older moved-aside wrapper");
             writeFile(at, std::string("#!/bin/sh\nexec bun ~/src/") + CLIInstaller::legacyNeedle +
                               " \"$@\"\n");
         },
         true, "", true},
        {"the user's own file",
         [](const fs::path& at) { writeFile(at, "#!/bin/sh\necho mine\n", fs::perms(0755)); },
         false, "#!/bin/sh\necho mine\n", false},
        {"a folder", [](const fs::path& at) { fs::create_directories(at / "inside"); }, false, "",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty folder, so neither a link nor a moved-aside file from the
        // case before can decide the result.
        fs::remove_all(bundle_.home() / ".local/bin");
        fs::create_directories(bundle_.home() / ".local/bin");
        c.prepare(link());
        lines_.clear();
        install();
        if (c.linked) {
            ASSERT_TRUE(fs::is_symlink(link()));
            EXPECT_EQ(fs::read_symlink(link()), installed());
            EXPECT_EQ(lines_, std::vector<std::string>{installedLine()});
        } else if (fs::is_directory(link())) {
            // The folder keeps its contents. The installed line is expected although no link was
            // made at that path.
            EXPECT_TRUE(fs::exists(link() / "inside"));
            EXPECT_EQ(lines_, std::vector<std::string>{installedLine()}) << "no message of its own";
        } else {
            EXPECT_FALSE(fs::is_symlink(link()));
            EXPECT_EQ(readFile(link()), c.untouched);
            // The order counts: the note about the untouched file comes before the installed line.
            EXPECT_EQ(lines_,
                      (std::vector<std::string>{
                          "[tovren] leaving unrelated CLI file untouched: " + link().string(),
                          installedLine()}));
        }
        if (c.movedAside) {
            EXPECT_NE(readFile(aside).find(CLIInstaller::legacyNeedle), std::string::npos)
                << "the wrapper replaced the older moved-aside file";
        }
    }
}

// The tool's folder without an executable tool is a broken installation; a
// build without the folder, or without resources at all, ships no tool and
// says nothing here (start-up says what the build leaves out).
TEST_F(CLIInstallerTest, SkipsOrReportsAMissingToolAndLeavesOneTheBuildLeavesOut) {
    // With `skip` set nothing is copied and nothing is logged, although the bundle has a usable
    // tool.
    install(true);
    EXPECT_FALSE(fs::exists(installed()));
    EXPECT_TRUE(lines_.empty());
    install(false);
    EXPECT_TRUE(fs::exists(installed()));
    lines_.clear();
    // A tool that is there but not executable counts as missing, just like one that is gone, so
    // the two installs log the same line twice.
    fs::permissions(bundle_.resources() / "bin" / "tovren", fs::perms(0644));
    install();
    fs::remove(bundle_.resources() / "bin" / "tovren");
    install();
    EXPECT_EQ(lines_, (std::vector<std::string>{"[tovren] bundled CLI is missing",
                                                "[tovren] bundled CLI is missing"}));

    lines_.clear();
    // Removes what the earlier install left, so the last check shows that neither call made the
    // folder anew.
    fs::remove_all(support_ / "Tovren");
    fs::remove_all(bundle_.resources() / "bin");
    install();
    CLIInstaller::installBundledCLI(std::nullopt, support_, bundle_.home());
    // The message is evaluated only when the expectation fails, and then `lines_` has a front
    // element.
    EXPECT_TRUE(lines_.empty()) << lines_.front();
    EXPECT_FALSE(fs::exists(support_ / "Tovren" / "bin"));
}

TEST_F(CLIInstallerTest, AFailedStepIsLoggedAndStopsThere) {
    // ~/.local/bin cannot be made: a plain file is in the way.
    writeFile(bundle_.home() / ".local/bin", "not a folder");
    install();
    ASSERT_EQ(lines_.size(), 1u);
    // rfind with position 0 tests for a prefix; the text after it is the error's own wording and
    // is left open.
    EXPECT_EQ(lines_[0].rfind("[tovren] CLI installation failed: ", 0), 0u) << lines_[0];
    EXPECT_TRUE(fs::exists(installed())) << "the steps before the failure are kept";
}

}  // namespace
}  // namespace tovren

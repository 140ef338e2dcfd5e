// The tovren scheme on a desktop: the installed copy writes its desktop
// entry, claims the scheme and brings the desktop database up to date, so
// that `gio open tovren://...` reaches the running copy; a copy run from the
// build tree, a test run and a copy whose installation ships the entry leave
// the person's desktop files alone. Each run has a home and XDG folders of
// its own and a private session bus; the installed port is the run's own
// (TOVREN_INSTALLED_PORT), never 55180.
#include <gtest/gtest.h>

#include <signal.h>

#include "ShellTestSupport.h"
#include "support/AtomicFile.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Environment = std::map<std::string, std::optional<std::string>>;

const fs::path kSchemeBundle = TOVREN_TEST_BUNDLE;
constexpr const char* kEntry = "com.quelvarion.TovrenWeb.desktop";

fs::path executableOf(const fs::path& bundle) { return bundle / "Contents" / "MacOS" / "Tovren"; }

std::string fileText(const fs::path& file) { return readWholeFile(file).bytes; }

using Desktop = test::PersonalDesktop;

TEST(SchemeHandlerProcess, TheInstalledCopyClaimsTheSchemeAndGioOpenReachesIt) {
    if (!test::haveDisplay()) TOVREN_SKIP_MISSING("needs a display (run under xvfb-run)");
    Desktop desktop;
    ASSERT_FALSE(desktop.bus.address.empty()) << desktop.bus.daemon.err();
    const fs::path bundle = desktop.installBundle();
    test::Child running(executableOf(bundle), {}, desktop.environment);
    ASSERT_TRUE(running.waitForError("[tovren] serving the web application at", test::kStartLimit))
        << running.err();

    // The desktop database names the entry as the scheme's handler.
    ASSERT_TRUE(test::waitForFileText(desktop.applications() / "mimeinfo.cache",
                                      std::string("x-scheme-handler/tovren=") + kEntry, 30s))
        << running.err();
    EXPECT_NE(fileText(desktop.applications() / kEntry).find(executableOf(bundle).string()),
              std::string::npos);
    EXPECT_NE(fileText(desktop.mimeapps()).find(std::string("x-scheme-handler/tovren=") + kEntry),
              std::string::npos);

    // What a browser or a file manager does with a tovren:// link: the
    // desktop starts the entry's command, which hands the link over.
    test::Child gio("/usr/bin/gio", {"open", "tovren://trelmar?link=abc_DEF-123"},
                    desktop.environment);
    EXPECT_EQ(gio.waitForExit(30s), 0) << gio.err();
    // The started command writes to gio's standard error, after gio ended.
    EXPECT_TRUE(
        gio.waitForErrorOfDescendants("[tovren] handed 1 link(s) to the running copy\n", 30s))
        << gio.err();
    EXPECT_EQ(running.waitForExit(1s), std::nullopt);  // one copy, still running

    running.signal(SIGTERM);
    EXPECT_EQ(running.waitForExit(test::kStartLimit), 0) << running.err();
}

TEST(SchemeHandlerProcess, BuildTreeTestRunsAndPackagedCopiesLeaveTheDesktopFilesAlone) {
    if (!test::haveDisplay()) TOVREN_SKIP_MISSING("needs a display (run under xvfb-run)");
    struct Case {
        const char* label;
        const char* place;  // of a copy outside the build tree; none: the built bundle
        bool shipsEntry;    // the installation's entry in usr/share/applications
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {"from the build tree", nullptr, false, {}},
        {"a test run", "opt/Tovren.app", false, {"--qa-isolated"}},
        // As the install rules lay it out.
        {"installed with its own entry", "usr/lib/tovren/Tovren.app", true, {}},
    };
    for (const Case& c : cases) {
        Desktop desktop;
        ASSERT_FALSE(desktop.bus.address.empty()) << desktop.bus.daemon.err();
        const fs::path bundle = c.place ? desktop.installBundle(c.place) : kSchemeBundle;
        if (c.shipsEntry) {
            const fs::path shipped = desktop.home / "usr" / "share" / "applications";
            fs::create_directories(shipped);
            atomicReplace(shipped / kEntry, "[Desktop Entry]\n");
        }
        fs::path log = desktop.home / "state" / "Tovren" / "logs" / "agentd.log";
        if (c.arguments == std::vector<std::string>{"--qa-isolated"}) {
            const fs::path data = desktop.home / "tovren-qa-scheme";
            fs::create_directory(data);
            desktop.environment["TOVREN_DATA_DIR"] = data.string();
            log = data / "Library" / "Logs" / "Tovren" / "agentd.log";
        }
        test::Child running(executableOf(bundle), c.arguments, desktop.environment);
        ASSERT_TRUE(test::waitForFileText(log, " ms after launch\n", test::kStartLimit))
            << c.label << ": " << running.err();
        // The entry would be written right after the window showed.
        test::runUntil([] { return false; }, 1s);
        EXPECT_FALSE(fs::exists(desktop.applications())) << c.label;
        EXPECT_FALSE(fs::exists(desktop.mimeapps())) << c.label;
        running.signal(SIGTERM);
        EXPECT_EQ(running.waitForExit(test::kStartLimit), 0) << c.label << ": " << running.err();
    }
}

}  // namespace
}  // namespace tovren

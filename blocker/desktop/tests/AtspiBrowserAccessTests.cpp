// The browser access check against a real accessibility bus: a private
// session bus, Xvfb, the AT-SPI bus launcher and Chromium or Firefox ESR,
// all started here and stopped at the end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "blocker/desktop/BrowserAccess.h"
#include "testkit/FirefoxProfile.h"
#include "testkit/MissingComponent.h"
#include "testkit/ScopedVariable.h"
#include "testkit/TempFolder.h"

extern char** environ;

namespace tovren {
namespace {

namespace fs = std::filesystem;
using Status = BrowserAccess::Status;

// A child process in its own process group, ended with it.
class Process {
public:
    explicit Process(const std::vector<std::string>& argv) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid_, args[0], &files, &attributes, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&files);
        posix_spawnattr_destroy(&attributes);
    }
    ~Process() {
        if (pid_ <= 0) return;
        kill(-pid_, SIGTERM);
        for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    bool ok() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

Status waitFor(AtspiBrowserAccess& access, const DesktopBrowser& browser, Status wanted,
               std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    Status status = access.check(browser);
    while (status != wanted && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        status = access.check(browser);
    }
    return status;
}

// A private session bus, a display and the accessibility bus launcher, with
// the home folders of their own; skipped when a tool is missing.
class AccessibilityDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool :
             {"/usr/bin/dbus-daemon", "/usr/bin/Xvfb", "/usr/libexec/at-spi-bus-launcher"}) {
            if (!fs::exists(tool)) TOVREN_SKIP_MISSING(std::string(tool) + " is not installed");
        }
        for (const char* folder : {"home", "config", "data", "cache", "runtime"})
            fs::create_directories(temp / folder);
        fs::permissions(temp / "runtime", fs::perms::owner_all);
        variables.emplace_back("HOME", (temp / "home").string());
        variables.emplace_back("XDG_CONFIG_HOME", (temp / "config").string());
        variables.emplace_back("XDG_DATA_HOME", (temp / "data").string());
        variables.emplace_back("XDG_CACHE_HOME", (temp / "cache").string());
        variables.emplace_back("XDG_RUNTIME_DIR", (temp / "runtime").string());
        variables.emplace_back("GSETTINGS_BACKEND", "memory");

        const std::string busAddress = "unix:path=" + (temp / "runtime/bus").string();
        bus = std::make_unique<Process>(std::vector<std::string>{
            "/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
            "--address=" + busAddress});
        ASSERT_TRUE(bus->ok());
        variables.emplace_back("DBUS_SESSION_BUS_ADDRESS", busAddress);
        // A display number of this test's own. It is not started afresh when
        // the accessibility bus launcher, its first client, leaves.
        const std::string display = ":" + std::to_string(400 + getpid() % 500);
        xvfb = std::make_unique<Process>(
            std::vector<std::string>{"/usr/bin/Xvfb", display, "-screen", "0", "1280x800x24",
                                     "-nolisten", "tcp", "-noreset"});
        variables.emplace_back("DISPLAY", display);
        for (int i = 0; i < 50 && !fs::exists(temp / "runtime/bus"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        launcher = std::make_unique<Process>(
            std::vector<std::string>{"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"});
    }

    // Stopped in reverse order: the browser before the buses and display.
    testkit::TempFolder temp{"tovren-atspi-"};
    std::list<testkit::ScopedVariable> variables;
    std::unique_ptr<Process> bus;
    std::unique_ptr<Process> xvfb;
    std::unique_ptr<Process> launcher;
    AtspiBrowserAccess access;
};

TEST_F(AccessibilityDesktop, ChromiumIsGrantedOnceAccessibilityIsOn) {
    if (!fs::exists("/usr/bin/chromium")) TOVREN_SKIP_MISSING("Chromium is not installed");
    const DesktopBrowser chromium{{"chromium.desktop"}, {"chromium"}, {"chromium"}, true};
    // Accessibility starts off.
    EXPECT_EQ(waitFor(access, chromium, Status::accessibilityOff, std::chrono::seconds(10)),
              Status::accessibilityOff);
    access.enable();
    const Status before = waitFor(access, chromium, Status::notRunning, std::chrono::seconds(5));
    // Another test's Chromium may run, but never on this bus.
    EXPECT_TRUE(before == Status::notRunning || before == Status::notExposed);

    Process browser({"/usr/bin/chromium", "--no-sandbox", "--no-first-run",
                     "--user-data-dir=" + (temp / "chromium").string(),
                     "--force-renderer-accessibility", "about:blank"});
    ASSERT_TRUE(browser.ok());
    EXPECT_EQ(waitFor(access, chromium, Status::granted, std::chrono::seconds(30)),
              Status::granted);
}

// Firefox's row as the table has it: its process and its name on the bus.
// Started while accessibility is off, it shows nothing there; once the switch
// is on, Firefox ESR shows itself without a restart.
TEST_F(AccessibilityDesktop, FirefoxIsGrantedOnceAccessibilityIsOn) {
    const std::string program = "/usr/lib/firefox-esr/firefox-esr";
    if (!fs::exists(program)) TOVREN_SKIP_MISSING("Firefox ESR is not installed");
    const DesktopBrowser& firefox = DesktopBrowsers::of(SupportedBrowser::firefox);
    EXPECT_EQ(waitFor(access, firefox, Status::accessibilityOff, std::chrono::seconds(10)),
              Status::accessibilityOff);
    testkit::writeFirefoxProfile(temp / "firefox");
    variables.emplace_back("MOZ_CRASHREPORTER_DISABLE", "1");
    variables.emplace_back("GNOME_ACCESSIBILITY", std::nullopt);
    Process browser({program, "--no-remote", "--profile", (temp / "firefox").string(),
                     "about:blank"});
    ASSERT_TRUE(browser.ok());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!AtspiBrowserAccess::running(firefox.processNames) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(AtspiBrowserAccess::running(firefox.processNames));
    // Switched on once Firefox has shown its window: on a busy machine it can
    // take longer to start than the wait below allows for it to answer, and
    // a switch that comes while it is still starting can fall between its
    // first look and its watch.
    const std::string shown = "timeout 90 /usr/bin/xdotool search --sync --onlyvisible --pid " +
                              std::to_string(browser.pid()) + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(shown.c_str()), 0) << "Firefox showed no window";
    EXPECT_EQ(access.check(firefox), Status::accessibilityOff);

    access.enable();
    EXPECT_EQ(waitFor(access, firefox, Status::granted, std::chrono::seconds(40)),
              Status::granted);
}

}  // namespace
}  // namespace tovren

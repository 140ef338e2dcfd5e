/*
 * Gives the tests a Secret Service of their own by pointing the process environment at a temporary
 * directory and starting both daemons through the shell. SetUpTestSuite does this on its first
 * call and records how far it got in static flags, which SetUp reads before each test to skip,
 * fail or proceed. The bus address must be in the environment before the keyring starts, or the
 * keyring could not join this bus.
 */
#include "SecretServiceFixture.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace tovren::test {

namespace fs = std::filesystem;

// A shell that cannot be started and a silent command both give an empty string; the exit status
// is dropped, so callers judge by the text.
std::string SecretServiceTest::run(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    ::pclose(pipe);
    return output;
}

void SecretServiceTest::SetUpTestSuite() {
    // Each suite using this fixture makes this call; later ones reuse the first outcome, even a
    // failed one.
    if (started_) return;
    started_ = true;
    if (std::system("command -v gnome-keyring-daemon >/dev/null && command -v dbus-daemon "
                    ">/dev/null") != 0)
        return;
    installed_ = true;
    char pattern[] = "/tmp/tovren-keyring-XXXXXX";
    root_ = ::mkdtemp(pattern);
    for (const char* sub : {"home", "config", "data", "cache", "runtime"})
        fs::create_directories(root_ / sub);
    fs::permissions(root_ / "runtime", fs::perms::owner_all);
    // The bus passes its environment to the services it starts.
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string bus = run("dbus-daemon --session --fork --print-address=1 --print-pid=1");
    // The address is on the first line and the process id on the second.
    const auto newline = bus.find('\n');
    if (newline == std::string::npos) return;
    busPid_ = std::atoi(bus.c_str() + newline + 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.substr(0, newline).c_str(), 1);
    // Registered before the keyring starts, so the bus is stopped even if the keyring never
    // appears.
    std::atexit(stopService);
    run("printf '%s' 'test-password' | gnome-keyring-daemon --unlock --components=secrets");
    // The daemon claims its bus name shortly after it returns.
    for (int attempt = 0; attempt < 100 && keyringPid_ <= 0; ++attempt) {
        keyringPid_ = secretServicePid();
        // 100 tries with 50 ms between them allow at least five seconds.
        if (keyringPid_ <= 0) ::usleep(50000);
    }
    ready_ = keyringPid_ > 0;
}

void SecretServiceTest::stopService() {
    // Zero means no process is known, and kill with pid 0 would signal the test's own process
    // group.
    if (keyringPid_ > 0) ::kill(keyringPid_, SIGTERM);
    if (busPid_ > 0) ::kill(busPid_, SIGTERM);
    // The keyring may still be removing its socket: no throwing at exit.
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
}

int SecretServiceTest::secretServicePid() {
    const std::string reply =
        run("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
            "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets "
            "2>/dev/null");
    const auto at = reply.find("uint32 ");
    // Skips the seven characters of "uint32 ", so "uint32 4242" gives 4242; a reply without it
    // gives 0, which the polling loop takes as not yet running.
    return at == std::string::npos ? 0 : std::atoi(reply.c_str() + at + 7);
}

void SecretServiceTest::SetUp() {
    if (!installed_) GTEST_SKIP() << "gnome-keyring-daemon and dbus-daemon are not installed";
    ASSERT_TRUE(ready_) << "the private Secret Service did not start";
}

}  // namespace tovren::test

/*
 * Brings up a session bus and then a keyring daemon on it, at most once per process. start()
 * records the home folder and both process ids in variables that stopService() reads at exit. The
 * order matters: the home must be in the environment before the bus starts, and the bus address
 * before the keyring is forked, since each child inherits what is set at that moment.
 */
#include "testkit/PrivateSecretService.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "testkit/PrivateHome.h"

namespace tovren::testkit {
namespace {

namespace fs = std::filesystem;

fs::path root;
pid_t busPid = 0;
pid_t keyringPid = 0;

void stopService() {
    if (keyringPid > 0) {
        ::kill(keyringPid, SIGTERM);
        ::waitpid(keyringPid, nullptr, 0);
    }
    // The bus forked into the background, so it is no child of ours and cannot be waited for.
    if (busPid > 0) ::kill(busPid, SIGTERM);
    // The keyring may still be removing its socket: never throw at exit.
    std::error_code ignored;
    if (!root.empty()) fs::remove_all(root, ignored);
}

PrivateSecretService::State start() {
    using State = PrivateSecretService::State;
    if (std::system("command -v gnome-keyring-daemon >/dev/null && command -v dbus-daemon "
                    ">/dev/null && command -v gdbus >/dev/null") != 0)
        return State::notInstalled;
    // The keyring and the bus take this home and these folders.
    const auto home = adoptPrivateHome("tovren-keyring-");
    if (!home) return State::failed;
    root = *home;
    // Registered before either daemon starts, so a failure further down is still cleaned up at
    // exit.
    std::atexit(stopService);

    const std::string bus =
        PrivateSecretService::run("dbus-daemon --session --fork --print-address=1 --print-pid=1");
    const auto newline = bus.find('\n');
    if (newline == std::string::npos) return State::failed;
    // The output is the address line, then the process id line.
    busPid = std::atoi(bus.c_str() + newline + 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.substr(0, newline).c_str(), 1);

    int input[2];
    if (::pipe(input) != 0) return State::failed;
    keyringPid = ::fork();
    if (keyringPid == 0) {
        ::dup2(input[0], STDIN_FILENO);
        ::close(input[0]);
        ::close(input[1]);
        ::execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--unlock",
                 "--components=secrets", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(input[0]);
    // A non-empty password makes an unlocked default collection.
    const std::string password = "test-password";
    const bool written = ::write(input[1], password.data(), password.size()) ==
                         static_cast<ssize_t>(password.size());
    ::close(input[1]);
    // Starting the daemon is not enough: clients need its name on the bus, so wait up to ten
    // seconds for it.
    if (!written || std::system("gdbus wait --session --timeout 10 org.freedesktop.secrets") != 0)
        return State::failed;
    return State::ready;
}

}  // namespace

PrivateSecretService::State PrivateSecretService::startOnce() {
    // The static local keeps a failure too: later calls do not try again.
    static const State state = start();
    return state;
}

std::string PrivateSecretService::run(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    ::pclose(pipe);
    return output;
}

}  // namespace tovren::testkit

/*
 * Sets up a throwaway GNOME session for one test process. prepared() makes the folder, the
 * environment and the two buses, startShell() runs the shell on them, and launch() starts programs
 * with a copy of the environment those two left behind. Because that environment is shared, order
 * matters: the bus addresses are exported once the buses run, and WAYLAND_DISPLAY once the shell's
 * socket exists. The destructor stops the shell before the buses and removes the folder last.
 */
#include "PrivateGnomeShell.h"

#include <gio/gio.h>
#include <stdlib.h>

#include <deque>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "platform/ChildProcess.h"
#include "testkit/PrivateBus.h"
#include "testkit/PrivateHome.h"
#include "testkit/TempFolder.h"
#include "testkit/desktop/DebianRoot.h"
#include "testkit/desktop/ShellForkWatch.h"

namespace tovren::gnometest {

namespace {

constexpr const char* gnomeTestDisplay = "tovren-gnome-test";

// The shell's Wayland socket appeared; false when the shell ended or the
// limit passed first.
bool gnomeTestWaitForDisplay(const std::filesystem::path& path, std::chrono::seconds limit,
                             ChildProcess& shell) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::error_code ec;
    // With an error code given, a failed look at the path counts as "not there yet" and the wait
    // goes on instead of throwing.
    while (!std::filesystem::exists(path, ec)) {
        if (std::chrono::steady_clock::now() > end || !shell.isRunning()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

PrivateGnomeShell& PrivateGnomeShell::prepared(const testkit::DebianRoot* root) {
    // Only the first call's root counts; a later call with another one gets the same object. If
    // the constructor throws, the static stays unset and the next call tries again.
    static std::unique_ptr<PrivateGnomeShell> shell(new PrivateGnomeShell(root));
    return *shell;
}

PrivateGnomeShell::PrivateGnomeShell(const testkit::DebianRoot* root) : root_(root) {
    auto home = testkit::adoptPrivateHome("tovren-gnome-");
    if (!home) throw std::runtime_error("no temporary folder");
    folder_ = *home;
    // The shell reads its settings through dconf on the session bus, as the
    // app writes them.
    unsetenv("GSETTINGS_BACKEND");
    // The display of the session the tests were started from must not reach the buses' services or
    // the shell, which inherit this environment.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    setenv("XDG_SESSION_TYPE", "wayland", 1);
    setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
    setenv("NO_AT_BRIDGE", "0", 1);
    // Both buses start with this environment: the services they start
    // inherit it.
    if (root_) {
        sessionBus_ = std::make_unique<testkit::PrivateBus>(root_->commandInside({}, folder_),
                                                            folder_.string());
        systemBus_ = std::make_unique<testkit::PrivateBus>(root_->commandInside({}, folder_),
                                                           folder_.string());
    } else {
        sessionBus_ = std::make_unique<testkit::PrivateBus>();
        systemBus_ = std::make_unique<testkit::PrivateBus>();
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", sessionBus_->address().c_str(), 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", systemBus_->address().c_str(), 1);
}

bool PrivateGnomeShell::startShell(std::string& why) {
    // The first outcome is final: after a failure the same reason comes back without another wait
    // of up to 60 s, and after a success `why` is emptied.
    if (started_ || !failure_.empty()) {
        why = failure_;
        return started_;
    }
    const std::filesystem::path program = "/usr/bin/gnome-shell";
    std::error_code ec;
    // The check looks from outside the root, while the command keeps the path inside: a root at /r
    // is checked at /r/usr/bin/gnome-shell. relative_path() drops the leading slash; joined with
    // an absolute path, the root's folder would be discarded.
    const auto installed = root_ ? root_->folder() / program.relative_path() : program;
    if (!std::filesystem::exists(installed, ec)) {
        failure_ = installed.string() + " is not installed (packages gnome-shell, mutter)";
        why = failure_;
        return false;
    }
    std::vector<std::string> command{program.string(), "--headless", "--wayland", "--no-x11",
                                     "--virtual-monitor", "1280x800", "--wayland-display",
                                     gnomeTestDisplay};
    // Wrapped before /bin/sh is put in front, so that the redirection to the log happens outside
    // the root.
    if (root_) command = root_->commandInside(command, folder_);
    // What the shell prints goes to a file of its folder, for report().
    command.insert(command.begin(), {"/bin/sh", "-c", "exec \"$@\" >\"$0\" 2>&1",
                                     (folder_ / "gnome-shell.log").string()});
    // sh takes the log's path as $0 and the command as "$@"; exec then lets the command take over
    // sh's process, so the id watched below is not that of a waiting sh.
    ChildProcess::Options options{command.front(), {command.begin() + 1, command.end()}};
    shell_ = ChildProcess::spawn(options);
    forkWatch_ = std::make_unique<testkit::ShellForkWatch>(shell_->pid());
    if (!gnomeTestWaitForDisplay(folder_ / "runtime" / gnomeTestDisplay, std::chrono::seconds(60),
                                 *shell_)) {
        // The wait returns false for both causes, so the process is asked again to tell them
        // apart. A shell that still runs is left for the destructor to stop.
        failure_ = (shell_->isRunning() ? "gnome-shell opened no Wayland display in 60 s"
                                        : "gnome-shell ended at start") +
                   std::string("; ") + report();
        why = failure_;
        return false;
    }
    setenv("WAYLAND_DISPLAY", gnomeTestDisplay, 1);
    setenv("GDK_BACKEND", "wayland", 1);
    started_ = true;
    return true;
}

std::filesystem::path PrivateGnomeShell::socket() const {
    return folder_ / "runtime" / gnomeTestDisplay;
}

std::string PrivateGnomeShell::report() const {
    if (!shell_) return "gnome-shell was not started";
    // A log that cannot be opened reads like an empty one.
    std::ifstream log(folder_ / "gnome-shell.log");
    std::deque<std::string> last;
    for (std::string line; std::getline(log, line);) {
        last.push_back(line);
        // Keeps memory and message short: of 25 lines, the 6th to the 25th remain.
        if (last.size() > 20) last.pop_front();
    }
    std::string told = shell_->isRunning() ? "gnome-shell runs" : "gnome-shell has ended";
    told += last.empty() ? "; it printed nothing" : "; the last lines it printed:";
    for (const auto& line : last) told += "\n  " + line;
    return told;
}

std::shared_ptr<ChildProcess> PrivateGnomeShell::launch(const std::string& program,
                                                        std::vector<std::string> arguments,
                                                        std::vector<std::string> environment) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    // The caller's entries follow the inherited ones without replacing them, so a name given in
    // both is in the list twice.
    env.insert(env.end(), environment.begin(), environment.end());
    ChildProcess::Options options{program, std::move(arguments)};
    options.environment = std::move(env);
    auto child = ChildProcess::spawn(options);
    return child;
}

bool PrivateGnomeShell::signalShell(int number) {
    // The handle reaches this child alone, never a process that took its id
    // after it ended.
    if (!shell_ || !shell_->isRunning()) return false;
    shell_->signal(number);
    return true;
}

PrivateGnomeShell::~PrivateGnomeShell() {
    // The process's own session-bus connection ends with the bus: it must
    // not end the process (GDBus raises SIGTERM on a closed bus by default).
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        // GDBus shares one session connection per process, so this setting also covers its other
        // users.
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        g_object_unref(bus);
    }
    forkWatch_.reset();
    if (shell_) shell_->stop(std::chrono::seconds(5));
    systemBus_.reset();
    sessionBus_.reset();
    testkit::removeFolder(folder_);
}

}  // namespace tovren::gnometest

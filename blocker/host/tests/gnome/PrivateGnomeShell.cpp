#include "PrivateGnomeShell.h"

#include <gio/gio.h>
#include <stdlib.h>

#include <stdexcept>
#include <thread>

#include "platform/ChildProcess.h"

namespace tovren::gnometest {

namespace {

constexpr const char* gnomeTestDisplay = "tovren-gnome-test";

bool gnomeTestWaitForPath(const std::filesystem::path& path, std::chrono::seconds limit,
                          const std::shared_ptr<ChildProcess>& process = nullptr) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::error_code ec;
    while (!std::filesystem::exists(path, ec)) {
        if (std::chrono::steady_clock::now() > end) return false;
        if (process && !process->isRunning()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::shared_ptr<ChildProcess> gnomeTestBus(const std::filesystem::path& socket) {
    ChildProcess::Options options{
        "/usr/bin/dbus-daemon",
        {"--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket.string()}};
    auto bus = ChildProcess::spawn(options);
    if (!gnomeTestWaitForPath(socket, std::chrono::seconds(10), bus))
        throw std::runtime_error("a private bus did not start");
    return bus;
}

}  // namespace

bool runGnomeUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

PrivateGnomeShell& PrivateGnomeShell::prepared() {
    static std::unique_ptr<PrivateGnomeShell> shell(new PrivateGnomeShell());
    return *shell;
}

PrivateGnomeShell::PrivateGnomeShell() {
    char pattern[] = "/tmp/tovren-gnome-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("no temporary folder");
    folder_ = pattern;
    for (const char* sub : {"home", "config", "data", "cache", "runtime"})
        std::filesystem::create_directories(folder_ / sub);
    std::filesystem::permissions(folder_ / "runtime", std::filesystem::perms::owner_all);
    setenv("HOME", (folder_ / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (folder_ / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (folder_ / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (folder_ / "runtime").c_str(), 1);
    // The shell reads its settings through dconf on the session bus, as the
    // app writes them.
    unsetenv("GSETTINGS_BACKEND");
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    setenv("XDG_SESSION_TYPE", "wayland", 1);
    setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
    setenv("NO_AT_BRIDGE", "0", 1);
    const auto session = folder_ / "runtime" / "bus";
    const auto system = folder_ / "runtime" / "system-bus";
    services_.push_back(gnomeTestBus(session));
    services_.push_back(gnomeTestBus(system));
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + session.string()).c_str(), 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + system.string()).c_str(), 1);
}

bool PrivateGnomeShell::startShell(std::string& why) {
    if (started_ || !failure_.empty()) {
        why = failure_;
        return started_;
    }
    const std::filesystem::path program = "/usr/bin/gnome-shell";
    std::error_code ec;
    if (!std::filesystem::exists(program, ec)) {
        failure_ = "gnome-shell is not installed (packages gnome-shell, mutter)";
        why = failure_;
        return false;
    }
    ChildProcess::Options options{program,
                                  {"--headless", "--wayland", "--no-x11", "--virtual-monitor",
                                   "1280x800", "--wayland-display", gnomeTestDisplay}};
    options.errors = ChildProcess::Output::null;
    shell_ = ChildProcess::spawn(options);
    if (!gnomeTestWaitForPath(folder_ / "runtime" / gnomeTestDisplay, std::chrono::seconds(60),
                              shell_)) {
        failure_ = shell_->isRunning() ? "gnome-shell opened no Wayland display in 60 s"
                                       : "gnome-shell ended at start";
        why = failure_;
        return false;
    }
    setenv("WAYLAND_DISPLAY", gnomeTestDisplay, 1);
    setenv("GDK_BACKEND", "wayland", 1);
    started_ = true;
    return true;
}

std::shared_ptr<ChildProcess> PrivateGnomeShell::launch(const std::string& program,
                                                        std::vector<std::string> arguments,
                                                        std::vector<std::string> environment) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), environment.begin(), environment.end());
    ChildProcess::Options options{program, std::move(arguments)};
    options.environment = std::move(env);
    auto child = ChildProcess::spawn(options);
    return child;
}

PrivateGnomeShell::~PrivateGnomeShell() {
    // The process's own session-bus connection ends with the bus: it must
    // not end the process (GDBus raises SIGTERM on a closed bus by default).
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        g_object_unref(bus);
    }
    if (shell_) shell_->stop(std::chrono::seconds(5));
    for (auto it = services_.rbegin(); it != services_.rend(); ++it)
        (*it)->stop(std::chrono::seconds(2));
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
}

}  // namespace tovren::gnometest

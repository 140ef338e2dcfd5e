/*
 * Brings up a private KWin for a test in one constructor and takes it down in the destructor.
 * Construction goes in order: temporary folder, copy of the binary, bus, this process's connection
 * to that bus, then KWin, which is given the bus address in its environment. The connection is
 * also how the constructor learns that KWin is ready. A step that fails with a handled error
 * stores a text in failure_ and returns, leaving later members null, so callers look at started()
 * before using the rest.
 */
#include "HeadlessKwin.h"

#include <gio/gio.h>
#include <unistd.h>

#include <thread>

#include "blocker/host/kwin/KwinDesktop.h"
#include "platform/ChildProcess.h"
#include "testkit/PrivateBus.h"
#include "testkit/TempFolder.h"
#include "testkit/desktop/DebianRoot.h"

extern char** environ;

namespace tovren::hosttest {

HeadlessKwin::HeadlessKwin(const testkit::DebianRoot* root) {
    char pattern[] = "/tmp/tovren-kwin-XXXXXX";
    if (!mkdtemp(pattern)) {
        failure_ = "no temporary folder";
        return;
    }
    folder_ = pattern;
    runtime_ = folder_ / "runtime";
    for (const char* sub : {"runtime", "home", "config", "data", "cache", "bin"}) {
        std::filesystem::create_directory(folder_ / sub);
    }
    std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
    const auto binary = folder_ / "bin" / "kwin_wayland";
    std::error_code ec;
    const std::filesystem::path installed =
        root ? root->folder() / "usr/bin/kwin_wayland" : std::filesystem::path("/usr/bin/kwin_wayland");
    // The error_code overload turns a failed copy into failure_ instead of an exception. Whatever
    // the cause, the text reads "is not installed".
    std::filesystem::copy_file(installed, binary, ec);
    if (ec) {
        failure_ = installed.string() + " is not installed";
        return;
    }
    try {
        // The services it starts (the accessibility bus) keep their sockets
        // in KWin's runtime folder, which its clients see.
        const std::vector<std::string> variables{
            "/usr/bin/env", "XDG_RUNTIME_DIR=" + runtime_.string(),
            "HOME=" + (folder_ / "home").string()};
        if (root) {
            // Inside a root, the env command with its two variables becomes a prefix from
            // commandInside; without one, the same variables go along with the name of the service
            // to offer.
            privateBus_ = std::make_unique<testkit::PrivateBus>(
                root->commandInside(variables, folder_), folder_.string());
        } else {
            privateBus_ = std::make_unique<testkit::PrivateBus>(
                std::vector<std::string>{"org.a11y.Bus"}, variables);
        }
    } catch (const std::exception& error) {
        failure_ = std::string("no private bus: ") + error.what();
        return;
    }
    GError* error = nullptr;
    // MESSAGE_BUS_CONNECTION makes GLib send the Hello call that a bus demands before other
    // messages. The connection is not GLib's shared one, so the destructor may close it.
    bus_ = g_dbus_connection_new_for_address_sync(
        privateBus_->address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus_) {
        failure_ = std::string("cannot join the private bus: ") + error->message;
        g_error_free(error);
        return;
    }

    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        bool replaced = false;
        // Each name ends in "=" and is matched from the start of the entry: "HOME=/root" is
        // dropped, "HOMEPAGE=x" stays, and "DISPLAY=" does not cover "WAYLAND_DISPLAY=", hence
        // both are listed. The last three are not set again below, so KWin does not see the outer
        // desktop's display.
        for (const char* name : {"DBUS_SESSION_BUS_ADDRESS=", "XDG_RUNTIME_DIR=", "HOME=",
                                 "XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "XDG_CACHE_HOME=",
                                 "WAYLAND_DISPLAY=", "DISPLAY=", "QT_QPA_PLATFORM="}) {
            replaced = replaced || entry.starts_with(name);
        }
        if (!replaced) environment.push_back(entry);
    }
    environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + privateBus_->address());
    environment.push_back("XDG_RUNTIME_DIR=" + runtime_.string());
    environment.push_back("HOME=" + (folder_ / "home").string());
    environment.push_back("XDG_CONFIG_HOME=" + configFolder().string());
    environment.push_back("XDG_DATA_HOME=" + (folder_ / "data").string());
    environment.push_back("XDG_CACHE_HOME=" + (folder_ / "cache").string());
    // The socket name must stay equal to the one socket() builds in the header.
    std::vector<std::string> command{binary.string(), "--virtual", "--no-lockscreen",
                                     "--no-global-shortcuts", "--socket", "wayland-tovren",
                                     "--width", "1280", "--height", "800"};
    // Wrapping comes before the split into program and arguments, since it may change which
    // program is first.
    if (root) command = root->commandInside(command, folder_);
    ChildProcess::Options options{command.front(), {command.begin() + 1, command.end()}};
    options.environment = std::move(environment);
    options.workingFolder = folder_;
    try {
        kwin_ = ChildProcess::spawn(options);
    } catch (const std::exception& e) {
        failure_ = std::string("KWin cannot be started: ") + e.what();
        return;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Readiness is asked for first, then whether KWin still lives, so an early exit is reported
    // within about one 50 ms pause instead of after the full 30 seconds.
    while (!KwinDesktop::answersOn(bus_)) {
        if (!kwin_->isRunning()) {
            failure_ = "KWin ended at start";
            return;
        }
        if (std::chrono::steady_clock::now() > end) {
            failure_ = "KWin's scripting never answered";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Also runs after a failed start, so each member is checked. KWin goes before the bus it uses, and
// the folder last, once its users have stopped.
HeadlessKwin::~HeadlessKwin() {
    if (kwin_ && kwin_->isRunning()) kwin_->stop(std::chrono::seconds(3));
    kwin_.reset();
    if (bus_) {
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
    }
    privateBus_.reset();
    if (!folder_.empty()) testkit::removeFolder(folder_);
}

// Needs a bus that was started; privateBus_ is null after an earlier failure.
const std::string& HeadlessKwin::busAddress() const { return privateBus_->address(); }

}  // namespace tovren::hosttest

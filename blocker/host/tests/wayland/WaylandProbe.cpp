/*
 * Starts the probe as a Wayland client, follows the focus reports it writes to a pipe, and gets a
 * desktop to put its window in front. waitProbeFocused() depends on a launch with `tellsFocus`,
 * since only then is the output set up as a pipe. bringToTheFront() goes by the process id and the
 * desktop's window list instead, so it works with either kind of launch.
 */
#include "WaylandProbe.h"

#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "blocker/host/DesktopSession.h"
#include "platform/ChildProcess.h"
#include "testkit/desktop/PrivateDesktop.h"

extern char** environ;

namespace tovren::hosttest {

std::shared_ptr<ChildProcess> launchWaylandProbe(const std::filesystem::path& socket,
                                                 const std::filesystem::path& runtime,
                                                 const std::string& appID, bool tellsFocus) {
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        bool replaced = false;
        for (const char* name :
             {"WAYLAND_DISPLAY=", "GDK_BACKEND=", "XDG_RUNTIME_DIR=", "DISPLAY="}) {
            // Each name keeps its "=", so "DISPLAY=:0" is dropped but "DISPLAY_X=1" is kept.
            replaced = replaced || entry.starts_with(name);
        }
        if (!replaced) environment.push_back(entry);
    }
    // Three of the names dropped above get new values; DISPLAY stays unset, which leaves the probe
    // no inherited X display.
    environment.push_back("WAYLAND_DISPLAY=" + socket.string());
    environment.push_back("GDK_BACKEND=wayland");
    environment.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    ChildProcess::Options options{TOVREN_BLOCKER_PROBE, {appID, "500", "400"}};
    if (tellsFocus) {
        options.arguments.push_back("--tell-focus");
        options.output = ChildProcess::Output::pipe;
    }
    options.environment = std::move(environment);
    return ChildProcess::spawn(options);
}

bool waitProbeFocused(ChildProcess& probe, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    bool focused = false;
    // The part of a line still coming.
    std::string said;
    for (;;) {
        // Once focused, only what is written already is read: a later
        // "inactive" among it counts.
        int wait = 0;
        if (!focused) {
            // The cast rounds down: with 0.9 ms left this is 0, which counts as out of time.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            wait = static_cast<int>(left.count());
        }
        pollfd readable{probe.outputFd(), POLLIN, 0};
        if (poll(&readable, 1, wait) <= 0) return focused;
        char bytes[256];
        const ssize_t got = read(probe.outputFd(), bytes, sizeof bytes);
        // The pipe's end gives false even when "active" was read before it.
        if (got <= 0) return false;
        said.append(bytes, static_cast<std::size_t>(got));
        // The last whole line decides: "active\ninactive\nact" leaves `focused` false and "act"
        // waiting for its rest.
        for (auto end = said.find('\n'); end != std::string::npos; end = said.find('\n')) {
            focused = said.substr(0, end) == "active";
            said.erase(0, end + 1);
        }
    }
}

std::optional<std::uint32_t> bringToTheFront(DesktopSession& desktop, std::int32_t pid,
                                             const std::string& appID) {
    std::optional<std::uint32_t> active;
    std::optional<std::chrono::steady_clock::time_point> lastAsked;
    testkit::runUntil([&] {
        const auto windows = desktop.windowsOf(pid);
        for (const auto& w : windows)
            if (desktop.activeWindow() == w.id) active = w.id;
        // Looked at before asking, so a window already active gets no request.
        if (active) return true;
        const auto now = std::chrono::steady_clock::now();
        if (!windows.empty() && (!lastAsked || now - *lastAsked > std::chrono::milliseconds(500))) {
            desktop.activate(appID);
            lastAsked = now;
        }
        return false;
    });
    return active;
}

}  // namespace tovren::hosttest

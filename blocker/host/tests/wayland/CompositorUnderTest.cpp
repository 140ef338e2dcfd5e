/*
 * Holds what the compositors under test have in common. clientEnvironment() is the one list of
 * what a client needs to find the compositor, and adopt() applies that same list to this process;
 * the free functions look up windows and package versions.
 */
#include "CompositorUnderTest.h"

#include <stdlib.h>

#include "platform/ChildProcess.h"
#include "testkit/desktop/DebianRoot.h"

namespace tovren::hosttest {

// GTK draws with cairo: the buffers of Mesa's software OpenGL end a
// headless GNOME Shell 50 without a GPU (SIGBUS), and cairo costs the tests
// far less.
std::vector<std::string> CompositorUnderTest::clientEnvironment() const {
    return {"WAYLAND_DISPLAY=" + socket().string(), "GDK_BACKEND=wayland",
            "GSK_RENDERER=cairo", "XDG_RUNTIME_DIR=" + runtime().string(),
            "DBUS_SESSION_BUS_ADDRESS=" + busAddress()};
}

void CompositorUnderTest::adopt() const {
    for (const std::string& entry : clientEnvironment()) {
        // Split at the first equals sign only, since a value can hold more: "A=unix:path=/x" gives
        // "A" and "unix:path=/x".
        const auto equals = entry.find('=');
        setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
    unsetenv("DISPLAY");
}

std::string describe(OverOthers way) {
    return way == OverOthers::keptAbove ? "kept above" : "full screen";
}

std::vector<BlockerReturnPlacement::Window> windowsOfProcess(
    DesktopSession& desktop, std::int32_t pid,
    const std::function<bool(const std::string&)>& titled) {
    auto listed = desktop.windowsOf(pid);
    if (!listed.empty()) return listed;
    // Titles count only for windows without a process id, so another known process's window of the
    // same title is not taken.
    for (const auto& w : desktop.windows())
        if (w.pid == 0 && titled(desktop.titleOf(w.id))) listed.push_back(w);
    return listed;
}

std::string installedVersion(const std::string& package, const testkit::DebianRoot* root) {
    if (root) return root->packageVersion(package);
    ChildProcess::Options options{"/usr/bin/dpkg-query", {"-W", "-f=${Version}", package}};
    options.input = ChildProcess::Input::null;
    auto asked = ChildProcess::run(options, std::chrono::seconds(10));
    // A time-out or a failed query gives an empty version, like a package that is not installed.
    return asked && asked->exit.cleanExit() ? asked->output : std::string();
}

}  // namespace tovren::hosttest

#pragma once
// The tests' probe window as a Wayland client of a compositor's socket.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace tovren {
class ChildProcess;
}

namespace tovren::hosttest {

// Starts the probe (500 x 400, its app id `appID`) with GDK_BACKEND=wayland
// on `socket`, its runtime folder `runtime`; with `tellsFocus`, its standard
// output (a pipe) says when its window gains and loses the focus.
std::shared_ptr<ChildProcess> launchWaylandProbe(
    const std::filesystem::path& socket, const std::filesystem::path& runtime,
    const std::string& appID = "org.tovren.BlockedProbe", bool tellsFocus = false);

// Waits up to `limit` until a probe started with `tellsFocus` says its
// window has the focus, without running this process's main loop; false
// when it does not say so in time.
bool waitProbeFocused(ChildProcess& probe, std::chrono::milliseconds limit);

}  // namespace tovren::hosttest

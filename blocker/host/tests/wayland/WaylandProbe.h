#pragma once
// The tests' probe window as a Wayland client of a compositor's socket.
#include <filesystem>
#include <memory>
#include <string>

namespace tovren {
class ChildProcess;
}

namespace tovren::hosttest {

// Starts the probe (500 x 400, its app id `appID`) with GDK_BACKEND=wayland
// on `socket`, its runtime folder `runtime`.
std::shared_ptr<ChildProcess> launchWaylandProbe(
    const std::filesystem::path& socket, const std::filesystem::path& runtime,
    const std::string& appID = "org.tovren.BlockedProbe");

}  // namespace tovren::hosttest

#pragma once
// The tests' probe window as a Wayland client of a compositor's socket.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tovren {
class ChildProcess;
class DesktopSession;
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

// Brings the app `appID` (process `pid`) to the front as a person would from
// a dock: asked as soon as its window is listed and again every half second,
// since a desktop may keep a new window from taking the focus by itself (GNOME
// does) or pass over a request made as the window maps. Its window that became
// the active one, or none within the busy-machine bound of runUntil().
std::optional<std::uint32_t> bringToTheFront(DesktopSession& desktop, std::int32_t pid,
                                             const std::string& appID);

}  // namespace tovren::hosttest

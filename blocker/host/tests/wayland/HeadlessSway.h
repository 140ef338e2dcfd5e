#pragma once
// A headless sway of a test's own: its own runtime folder and a temporary
// home, run as the unprivileged user "nobody" (sway refuses to run as
// root). This process, root, still reaches its socket: the folder is the
// user's, and root passes its permissions. Stopped when dropped.
#include <filesystem>
#include <memory>
#include <string>

namespace tovren {
class ChildProcess;
}

namespace tovren::hosttest {

class HeadlessSway {
public:
    // Starts sway and waits for its Wayland socket; check started().
    HeadlessSway();
    ~HeadlessSway();
    HeadlessSway(const HeadlessSway&) = delete;
    HeadlessSway& operator=(const HeadlessSway&) = delete;

    // Why it did not start; empty when it did.
    const std::string& failure() const { return failure_; }
    bool started() const { return failure_.empty(); }
    // The socket's full path, for WAYLAND_DISPLAY or wl_display_connect.
    const std::filesystem::path& socket() const { return socket_; }
    // sway's IPC socket.
    const std::filesystem::path& ipcSocket() const { return ipcSocket_; }
    ChildProcess& process() { return *sway_; }

private:
    std::filesystem::path folder_;
    std::filesystem::path socket_;
    std::filesystem::path ipcSocket_;
    std::shared_ptr<ChildProcess> sway_;
    std::string failure_;
};

// The number of sockets `pid` holds open (one per Wayland client, among
// others): whether a client let go of its connection.
int openSocketsOf(int pid);

}  // namespace tovren::hosttest

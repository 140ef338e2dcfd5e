#pragma once
// A headless sway of a test's own: its own runtime folder and a temporary
// home, run as the unprivileged user "nobody" (sway refuses to run as
// root), this machine's or a newer one inside a Debian root (its folder seen
// at the same path inside). This process, root, still reaches its socket:
// the folder is the user's, and root passes its permissions. A session bus
// beside it starts the accessibility bus for its clients on demand, and the
// settings store that keeps the accessibility switch. Stopped when dropped.
#include <filesystem>
#include <memory>
#include <string>

namespace tovren {
class ChildProcess;
namespace testkit {
class DebianRoot;
class PrivateBus;
}  // namespace testkit
}  // namespace tovren

namespace tovren::hosttest {

class HeadlessSway {
public:
    // Starts sway (from `root`, else this machine's) and waits for its
    // Wayland socket; check started().
    explicit HeadlessSway(const testkit::DebianRoot* root = nullptr);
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
    const std::filesystem::path& runtime() const { return runtime_; }
    // The runtime folder of its clients, this process's user's: programs
    // such as Firefox refuse to run as root in a folder of "nobody".
    const std::filesystem::path& clientRuntime() const { return clientRuntime_; }
    // The session bus of its clients.
    const std::string& busAddress() const;

private:
    std::filesystem::path folder_;
    std::filesystem::path runtime_;
    std::filesystem::path clientRuntime_;
    std::unique_ptr<testkit::PrivateBus> bus_;
    std::filesystem::path socket_;
    std::filesystem::path ipcSocket_;
    std::shared_ptr<ChildProcess> sway_;
    std::string failure_;
};

// The number of sockets `pid` holds open (one per Wayland client, among
// others): whether a client let go of its connection.
int openSocketsOf(int pid);

}  // namespace tovren::hosttest

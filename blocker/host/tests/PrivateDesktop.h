#pragma once
// A private desktop for the tests that need real windows: Xvfb on a display
// of its own, the openbox window manager (EWMH), a private session bus with
// the accessibility bus, and a temporary home. Started once per test process
// before GTK starts, stopped at exit.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tovren {
class ChildProcess;
}

namespace tovren::hosttest {

class PrivateDesktop {
public:
    // Starts the desktop on first use; sets DISPLAY, the bus address and the
    // home folders of this process. Throws when a part cannot start.
    static PrivateDesktop& shared();

    const std::filesystem::path& folder() const { return folder_; }
    // Starts a program on the desktop (with this process's environment plus
    // `environment`); it is killed when the handle is dropped.
    std::shared_ptr<ChildProcess> launch(const std::string& program,
                                         std::vector<std::string> arguments,
                                         std::vector<std::string> environment = {});
    ~PrivateDesktop();

private:
    PrivateDesktop();
    void start();
    void stopAll();
    std::filesystem::path folder_;
    std::vector<std::shared_ptr<ChildProcess>> services_;
};

// Runs the default main context until `done` holds or `limit` passes;
// answers whether it held.
bool runUntil(const std::function<bool()>& done,
              std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace tovren::hosttest

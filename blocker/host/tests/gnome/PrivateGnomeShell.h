#pragma once
// A headless GNOME Shell for the tests of the GNOME back-end: the test
// kit's private home, a private session bus and a private system bus (the
// shell aborts without one), and the shell on a Wayland display of its own.
// This machine's shell, or a newer one inside a Debian root with both buses
// (the home, the runtime folder and the buses' sockets are seen at the same
// path inside). Set up once per test process, before GTK starts; stopped at
// exit.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testkit/desktop/PrivateDesktop.h"

namespace tovren {
class ChildProcess;
}
namespace tovren::testkit {
class DebianRoot;
class PrivateBus;
class ShellForkWatch;
}

namespace tovren::gnometest {

class PrivateGnomeShell {
public:
    // The folders and the buses, without the shell; sets this process's
    // environment (a GNOME session on Wayland). Throws when a bus cannot start.
    // The first call decides where the shell comes from: `root`, else this
    // machine.
    static PrivateGnomeShell& prepared(const testkit::DebianRoot* root = nullptr);
    // Starts the shell once, after the app has put its extension in place
    // and enabled it; false (with the reason) when the shell cannot start.
    bool startShell(std::string& why);

    const std::filesystem::path& folder() const { return folder_; }
    // Starts a program on the shell's display; killed when dropped.
    std::shared_ptr<ChildProcess> launch(const std::string& program,
                                         std::vector<std::string> arguments,
                                         std::vector<std::string> environment = {});
    ~PrivateGnomeShell();

    // Sends signal `number` to the shell's own process (SIGSTOP, SIGCONT);
    // false when the shell does not run.
    bool signalShell(int number);

    // The Wayland display's socket, full path.
    std::filesystem::path socket() const;

    // For a failure's message: whether the shell still runs, and the last
    // lines it printed.
    std::string report() const;

private:
    explicit PrivateGnomeShell(const testkit::DebianRoot* root);
    const testkit::DebianRoot* root_;
    std::filesystem::path folder_;
    std::unique_ptr<testkit::PrivateBus> sessionBus_;
    std::unique_ptr<testkit::PrivateBus> systemBus_;
    std::shared_ptr<ChildProcess> shell_;
    // Ends a fork of the shell stuck before its exec (GNOME Shell 43).
    std::unique_ptr<testkit::ShellForkWatch> forkWatch_;
    bool started_ = false;
    std::string failure_;
};

// The test kit's main-loop wait, under the name the shell's tests use.
inline bool runGnomeUntil(const std::function<bool()>& done,
                          std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return testkit::runUntil(done, limit);
}

}  // namespace tovren::gnometest

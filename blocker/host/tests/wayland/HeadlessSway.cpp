/*
 * Runs a private sway under another user id, with a session bus beside it for the clients, and
 * counts a process's open sockets. The constructor prepares folders with different owners, starts
 * the bus, then sway, and polls sway's runtime folder until both its sockets appear. Failures that
 * it handles end up in failure_ and stop the sequence, so later members stay empty or null. Sway
 * itself is not given the bus address; clients get it through busAddress().
 */
#include "HeadlessSway.h"

#include <unistd.h>

#include <fstream>
#include <thread>

#include "platform/ChildProcess.h"
#include "testkit/PrivateBus.h"
#include "testkit/TempFolder.h"
#include "testkit/desktop/DebianRoot.h"

namespace tovren::hosttest {

namespace {

// Must match the 65534 written out in the setpriv arguments, or sway would not own its runtime
// folder and home.
constexpr uid_t headlessSwayUser = 65534;  // nobody

}  // namespace

HeadlessSway::HeadlessSway(const testkit::DebianRoot* root) {
    char pattern[] = "/tmp/tovren-sway-XXXXXX";
    if (!mkdtemp(pattern)) {
        failure_ = "no temporary folder";
        return;
    }
    folder_ = pattern;
    // mkdtemp makes the folder 0700. The added execute bits (0711) let sway's user pass through to
    // its subfolders without being able to list this one.
    std::filesystem::permissions(folder_, std::filesystem::perms::owner_all |
                                              std::filesystem::perms::group_exec |
                                              std::filesystem::perms::others_exec);
    runtime_ = folder_ / "runtime";
    const auto& runtime = runtime_;
    const auto home = folder_ / "home";
    for (const auto& sub : {runtime, home}) {
        std::filesystem::create_directory(sub);
        // Giving a folder to another user takes privilege, so a run without it ends here with a
        // failure text.
        if (chown(sub.c_str(), headlessSwayUser, headlessSwayUser) != 0) {
            failure_ = "cannot hand " + sub.string() + " to nobody";
            return;
        }
    }
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    // Not handed over like the two folders above: it keeps this process's user as owner, with mode
    // 0700.
    clientRuntime_ = folder_ / "clients";
    std::filesystem::create_directory(clientRuntime_);
    std::filesystem::permissions(clientRuntime_, std::filesystem::perms::owner_all);
    const auto config = folder_ / "config";
    std::ofstream(config) << "# empty: sway's defaults\n";
    // The file belongs to this process's user, so sway reads it through the "others" bit (mode
    // 0604).
    std::filesystem::permissions(config, std::filesystem::perms::owner_read |
                                             std::filesystem::perms::owner_write |
                                             std::filesystem::perms::others_read);

    try {
        // The services it starts (the accessibility bus) keep their sockets
        // in the clients' runtime folder, which they see.
        const std::vector<std::string> variables{
            "/usr/bin/env", "XDG_RUNTIME_DIR=" + clientRuntime_.string(), "HOME=" + home.string()};
        if (root) {
            bus_ = std::make_unique<testkit::PrivateBus>(root->commandInside(variables, folder_),
                                                         folder_.string());
        } else {
            // The settings store keeps the desktop's accessibility switch:
            // the accessibility bus keeps it there.
            bus_ = std::make_unique<testkit::PrivateBus>(
                std::vector<std::string>{"org.a11y.Bus", "ca.desrt.dconf"}, variables);
        }
    } catch (const std::exception& error) {
        failure_ = std::string("no private bus: ") + error.what();
        return;
    }

    // The ids are changed before sway begins, and --clear-groups drops the supplementary groups
    // that would otherwise be kept. setpriv then replaces itself with sway, so without a root the
    // child's pid is sway's own.
    std::vector<std::string> command{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                     "--clear-groups",   "/usr/bin/sway",  "-c",
                                     config.string()};
    if (root) command = root->commandInside(command, folder_);
    ChildProcess::Options options{command.front(), {command.begin() + 1, command.end()}};
    // A short fixed list, not a filtered copy of this process's variables. The WLR_ entries let
    // sway run without a screen, input devices or a GPU: headless output, no libinput devices
    // required, drawing in software.
    options.environment = std::vector<std::string>{
        "PATH=/usr/bin:/bin",
        "HOME=" + home.string(),
        "XDG_RUNTIME_DIR=" + runtime.string(),
        "WLR_BACKENDS=headless",
        "WLR_LIBINPUT_NO_DEVICES=1",
        "WLR_RENDERER=pixman",
    };
    options.workingFolder = folder_;
    try {
        sway_ = ChildProcess::spawn(options);
    } catch (const std::exception& error) {
        failure_ = std::string("sway cannot be started: ") + error.what();
        return;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Both sockets are needed, and they may appear in different passes; a path found once is kept
    // while the loop waits for the other.
    while (socket_.empty() || ipcSocket_.empty()) {
        if (!sway_->isRunning()) {
            failure_ = "sway ended at start";
            return;
        }
        if (std::chrono::steady_clock::now() > end) {
            failure_ = "sway made no Wayland or IPC socket";
            return;
        }
        std::error_code ec;
        // With the error_code, a folder that cannot be opened gives an empty listing, and the next
        // pass tries again.
        for (const auto& entry : std::filesystem::directory_iterator(runtime, ec)) {
            const std::string name = entry.path().filename();
            // Skips the lock file beside the Wayland socket: "wayland-1.lock" has the same prefix
            // as "wayland-1" but is a regular file.
            if (!entry.is_socket()) continue;
            if (name.starts_with("wayland-")) socket_ = entry.path();
            if (name.starts_with("sway-ipc.")) ipcSocket_ = entry.path();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Copes with a start that broke off at any step. Sway is given two seconds to stop, and the folder
// is removed only after sway and the bus are gone.
HeadlessSway::~HeadlessSway() {
    if (sway_ && sway_->isRunning()) sway_->stop(std::chrono::seconds(2));
    sway_.reset();
    bus_.reset();
    if (!folder_.empty()) testkit::removeFolder(folder_);
}

// Call only once the bus exists; bus_ is null if the start failed before it.
const std::string& HeadlessSway::busAddress() const { return bus_->address(); }

// Counts descriptors whose link in /proc reads like "socket:[12345]". Two descriptors for one
// socket count twice, so compare a count with an earlier one instead of reading it as a number of
// clients. A process that has ended, or whose folder may not be read, gives 0.
int openSocketsOf(int pid) {
    int count = 0;
    std::error_code ec;
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
        // A descriptor can be closed between the listing and this read; it is then left out of the
        // count.
        std::error_code linkError;
        const auto target = std::filesystem::read_symlink(entry.path(), linkError);
        if (!linkError && target.string().starts_with("socket:")) ++count;
    }
    return count;
}

}  // namespace tovren::hosttest

#pragma once
// A KWin (kwin_wayland --virtual) of a test's own, on a private session bus
// with its own runtime folder: this machine's, or a newer one inside a
// Debian root, the bus with it, its folder seen at the same path inside. The
// installed binary carries file capabilities that a container refuses, so a
// copy of it runs, keeping the name kwin_wayland (its Qt platform plugin
// checks the name). The bus starts the accessibility bus on demand, for the
// browsers' address bars. Stopped when dropped.
#include <filesystem>
#include <memory>
#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace tovren {
class ChildProcess;
namespace testkit {
class DebianRoot;
class PrivateBus;
}
}  // namespace tovren

namespace tovren::hosttest {

class HeadlessKwin {
public:
    // Starts KWin (from `root`, else this machine's) and waits until its
    // scripting answers; check started().
    explicit HeadlessKwin(const testkit::DebianRoot* root = nullptr);
    ~HeadlessKwin();
    HeadlessKwin(const HeadlessKwin&) = delete;
    HeadlessKwin& operator=(const HeadlessKwin&) = delete;

    const std::string& failure() const { return failure_; }
    bool started() const { return failure_.empty(); }
    // The Wayland socket's full path.
    std::filesystem::path socket() const { return folder_ / "runtime" / "wayland-tovren"; }
    const std::filesystem::path& runtime() const { return runtime_; }
    // The folder holding the runtime folder, the home and the bus.
    const std::filesystem::path& folder() const { return folder_; }
    // KWin's XDG_CONFIG_HOME: its settings and window rules (kwinrulesrc).
    std::filesystem::path configFolder() const { return folder_ / "config"; }
    // A connection of this process to KWin's bus.
    GDBusConnection* bus() const { return bus_; }
    const std::string& busAddress() const;

private:
    std::filesystem::path folder_;
    std::filesystem::path runtime_;
    std::unique_ptr<testkit::PrivateBus> privateBus_;
    GDBusConnection* bus_ = nullptr;
    std::shared_ptr<ChildProcess> kwin_;
    std::string failure_;
};

}  // namespace tovren::hosttest

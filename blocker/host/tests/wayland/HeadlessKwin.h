#pragma once
// A KWin (kwin_wayland --virtual) of a test's own, on a private session bus
// with its own runtime folder. The installed binary carries file
// capabilities that a container refuses, so a copy of it runs, keeping the
// name kwin_wayland (its Qt platform plugin checks the name). Stopped when
// dropped.
#include <filesystem>
#include <memory>
#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace tovren {
class ChildProcess;
namespace testkit {
class PrivateBus;
}
}  // namespace tovren

namespace tovren::hosttest {

class HeadlessKwin {
public:
    // Starts KWin and waits until its scripting answers; check started().
    HeadlessKwin();
    ~HeadlessKwin();
    HeadlessKwin(const HeadlessKwin&) = delete;
    HeadlessKwin& operator=(const HeadlessKwin&) = delete;

    const std::string& failure() const { return failure_; }
    bool started() const { return failure_.empty(); }
    // The Wayland socket's full path.
    std::filesystem::path socket() const { return folder_ / "runtime" / "wayland-tovren"; }
    const std::filesystem::path& runtime() const { return runtime_; }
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

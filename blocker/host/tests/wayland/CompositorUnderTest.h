#pragma once
// A Wayland compositor of a test's own, for the desktop steps every Wayland
// back-end walks alike (WaylandDesktopTest): how it starts, how its back-end
// connects, and the checks only it can make.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "blocker/host/DesktopSession.h"

namespace tovren::hosttest {

class CompositorUnderTest {
public:
    virtual ~CompositorUnderTest() = default;

    // Why the compositor did not start; empty when it did.
    virtual std::string failure() const = 0;
    // Its Wayland socket, for the probe.
    virtual std::filesystem::path socket() const = 0;
    // What its back-end can do there.
    virtual DesktopAbilities abilities() const = 0;

    // The back-end, connected and past its own first checks; null (with a
    // failure recorded) when it did not connect.
    virtual std::unique_ptr<DesktopSession> connect() = 0;
    // Whether the compositor itself holds the app hidden, where it has a
    // view of its own beside the back-end's (sway's tree); none where it
    // has not.
    virtual std::optional<bool> holdsHidden(const std::string& /*appID*/) { return std::nullopt; }
    // With `front` in front: what reaches the back-end from another client
    // than the compositor is refused, where anything could.
    virtual void expectOthersRefused(DesktopSession& /*desktop*/,
                                     const BlockerFrontmost& /*front*/) {}
    // Drops the back-end and checks that it let go of what it held in the
    // compositor.
    virtual void expectLetGo(std::unique_ptr<DesktopSession> desktop) = 0;
};

std::unique_ptr<CompositorUnderTest> startKwin();
std::unique_ptr<CompositorUnderTest> startSway();

}  // namespace tovren::hosttest

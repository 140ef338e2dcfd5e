#pragma once
// How the health sidecar is started.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace tovren {

// How the sidecar is started; filled at start-up, by tests directly.
struct HealthSidecarSettings {
    // agentd/agentd.mjs in the bundle's resources; none without a bundle.
    std::optional<std::filesystem::path> script;
    // The Node.js executables to try, in order; empty: the usual places
    // after TOVREN_NODE_BIN.
    std::vector<std::filesystem::path> nodeCandidates;
    // The system's temporary folder, which a test run's data folder must lie in.
    std::filesystem::path temporaryDirectory = "/tmp";
    // Each call to the sidecar's own limit.
    std::chrono::milliseconds callTimeout{15000};
    // The readiness poll: one status request per interval, at most this many.
    std::chrono::milliseconds pollInterval{1000};
    int pollLimit = 30;
    // Called on the server's queue when the poll reaches its limit without a
    // ready answer; lets a test wait for that instead of for the clock.
    std::function<void()> pollGaveUp;
    // How long Node.js may take to say whether it knows an option.
    std::chrono::milliseconds nodeQuestionLimit{10000};
    // How long the sidecar has to end after SIGTERM before SIGKILL.
    std::chrono::milliseconds stopGrace{2000};
};

}  // namespace tovren

#pragma once
// The network path as GIO's GNetworkMonitor reports it: reachability stands
// for a usable path, a metered connection for both an expensive and a
// low-data one (so background downloads hold back on it). The monitor runs
// a GLib main context on a thread of its own and reports from there.
#include <memory>

#include "packs/core/stream/NetworkMonitor.h"

namespace tovren {

class GioNetworkMonitor final : public NetworkMonitor {
public:
    GioNetworkMonitor();
    ~GioNetworkMonitor() override;

    void start(std::function<void(const NetworkPath&)> onUpdate) override;
    void cancel() override;

    static NetworkMonitorFactory factory();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tovren

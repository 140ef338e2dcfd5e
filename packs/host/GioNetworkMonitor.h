#pragma once
// The network path as GIO's GNetworkMonitor reports it: reachability stands
// for a usable path, a metered connection for an expensive one (the engine
// then still fills the builds being played, but fetches no updates). GIO
// knows no low-data mode; a person who wants no background downloads at all
// on a metered link says so, and metered then counts as constrained too.
// The monitor runs a GLib main context on a thread of its own and reports
// from there.
#include <memory>

#include "packs/core/stream/NetworkMonitor.h"

namespace tovren {

class GioNetworkMonitor final : public NetworkMonitor {
public:
    explicit GioNetworkMonitor(bool meteredHoldsFill = false);
    ~GioNetworkMonitor() override;

    // The engine's view of what GIO says.
    static NetworkPath pathOf(bool available, bool metered, bool meteredHoldsFill);

    void start(std::function<void(const NetworkPath&)> onUpdate) override;
    void cancel() override;

    static NetworkMonitorFactory factory(bool meteredHoldsFill = false);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tovren

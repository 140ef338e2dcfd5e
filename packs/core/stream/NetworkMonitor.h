#pragma once
// The engine's view of the network path, and the monitor that reports it.
// The engine takes a monitor through this interface so it stays free of any
// desktop library; the desktop implementation lives beside the application.
#include <functional>
#include <memory>

namespace tovren {

struct NetworkPath {
    bool satisfied = true;     // the network is reachable
    bool constrained = false;  // low-data: background downloads hold back
    bool expensive = false;    // metered

    friend bool operator==(const NetworkPath&, const NetworkPath&) = default;
};

class NetworkMonitor {
public:
    virtual ~NetworkMonitor() = default;
    // Reports the current path soon after starting and every change after
    // that, on any thread.
    virtual void start(std::function<void(const NetworkPath&)> onUpdate) = 0;
    // No report follows once this returns.
    virtual void cancel() = 0;
};

using NetworkMonitorFactory = std::function<std::unique_ptr<NetworkMonitor>()>;

}  // namespace tovren

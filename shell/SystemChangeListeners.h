#pragma once
// The shell's one watch of wake, clock, zone and day changes, shared by every
// part that asks: the monitor starts with the first listener, and each change
// reaches every listener's handler of its kind, in the order they were added.
#include <memory>
#include <vector>

#include "platform/SystemChangeMonitor.h"

namespace tovren {

class SystemChangeListeners {
public:
    void add(SystemChangeMonitor::Handlers handlers);

private:
    // Calls one kind of handler of every listener, by index: a handler may
    // add a listener.
    std::function<void()> each(std::function<void()> SystemChangeMonitor::Handlers::*kind);

    std::vector<SystemChangeMonitor::Handlers> listeners_;
    std::unique_ptr<SystemChangeMonitor> monitor_;
};

}  // namespace tovren

/*
 * One lazily built monitor fans each system change out to the registered listeners.
 */
#include "shell/SystemChangeListeners.h"

namespace tovren {

std::function<void()> SystemChangeListeners::each(
    std::function<void()> SystemChangeMonitor::Handlers::*kind) {
    return [this, kind] {
        for (std::size_t i = 0; i < listeners_.size(); ++i) {
            // The handler is copied because an add() from inside it may reallocate listeners_; a
            // listener added that way is still reached in this pass, as size() is read again each
            // turn.
            const auto handler = listeners_[i].*kind;
            if (handler) handler();
        }
    };
}

void SystemChangeListeners::add(SystemChangeMonitor::Handlers handlers) {
    listeners_.push_back(std::move(handlers));
    if (monitor_) return;
    using Handlers = SystemChangeMonitor::Handlers;
    monitor_ = std::make_unique<SystemChangeMonitor>(
        Handlers{each(&Handlers::woke), each(&Handlers::clockSet),
                 each(&Handlers::timeZoneChanged), each(&Handlers::dayChanged)},
        SystemChangeMonitor::Options{});
}

}  // namespace tovren

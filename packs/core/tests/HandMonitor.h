#pragma once
// A network path monitor the test drives by hand: it reports nothing until
// the test pushes a path.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>

#include "packs/core/stream/NetworkMonitor.h"
#include "packs/core/stream/PackStream.h"

namespace tovren::packtest {

struct MonitorControl {
    std::mutex mutex;
    std::function<void(const NetworkPath&)> report;
    int made = 0;
    bool cancelled = false;

    void push(const NetworkPath& path) {
        std::function<void(const NetworkPath&)> report;
        {
            std::lock_guard lock(mutex);
            report = this->report;
        }
        ASSERT_TRUE(report);
        report(path);
    }
};

class HandMonitor : public NetworkMonitor {
public:
    explicit HandMonitor(std::shared_ptr<MonitorControl> control) : control_(std::move(control)) {}
    void start(std::function<void(const NetworkPath&)> onUpdate) override {
        std::lock_guard lock(control_->mutex);
        control_->report = std::move(onUpdate);
    }
    void cancel() override {
        std::lock_guard lock(control_->mutex);
        control_->report = nullptr;
        control_->cancelled = true;
    }

    // An engine's surroundings whose path monitors are hand monitors on
    // `control`.
    static PackStreamEnvironment environment(std::shared_ptr<MonitorControl> control) {
        PackStreamEnvironment environment;
        environment.monitor = [control = std::move(control)] {
            ++control->made;
            return std::make_unique<HandMonitor>(control);
        };
        return environment;
    }

private:
    std::shared_ptr<MonitorControl> control_;
};

}  // namespace tovren::packtest

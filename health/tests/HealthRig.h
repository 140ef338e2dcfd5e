#pragma once
// A health service wired to fakes: the auth service and the vendor APIs on
// loopback, an in-memory token store, and a change hook that records every
// payload and answers as the test scripts it (200 {} by default).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "health/HealthNative.h"
#include "health/QAHealthTokenStore.h"
#include "health/tests/FakeHealthPeer.h"
#include "support/Clock.h"
#include "support/Json.h"

namespace tovren::healthtest {

struct HookAnswer {
    int status = 200;
    std::string body = "{}";
};

class HealthRig {
public:
    explicit HealthRig(std::function<void(HealthNativeSettings&)> adjust = nullptr);
    ~HealthRig();

    // Waits (at most 10 s) until the condition holds; checked under the lock.
    bool waitUntil(const std::function<bool()>& condition) {
        std::unique_lock lock(mutex);
        return changedSignal.wait_for(lock, std::chrono::seconds(10), condition);
    }
    std::vector<Json> payloadsFor(const std::string& vendorId);
    std::size_t payloadCount();
    double now() const {
        return std::chrono::duration<double>(clock.now().time_since_epoch()).count();
    }

    FakeHealthPeer auth;
    FakeHealthPeer vendor;
    std::shared_ptr<QAHealthTokenStore> store = std::make_shared<QAHealthTokenStore>();
    FakeClock clock;
    HealthNativeSettings settings;

    std::mutex mutex;
    std::condition_variable changedSignal;
    std::vector<Json> payloads;
    std::vector<std::string> opened;
    std::vector<std::pair<std::string, bool>> wipes;
    std::function<HookAnswer(const Json&)> script;

    std::unique_ptr<HealthNative> native;  // last: destroyed first
};

}  // namespace tovren::healthtest

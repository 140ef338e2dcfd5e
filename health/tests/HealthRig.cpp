/*
 * Builds a HealthNative against loopback peers, a shared token store and a fake clock, then hooks
 * its callbacks so that opened addresses, wipes and change payloads are recorded. One mutex guards
 * the recorded lists, and a new address or payload also signals the condition variable that
 * waitUntil sleeps on.
 */
#include "health/tests/HealthRig.h"

#include <nlohmann/json.hpp>

namespace tovren::healthtest {

HealthRig::HealthRig(std::function<void(HealthNativeSettings&)> adjust) {
    settings.authBaseForTests = auth.base();
    settings.vendorBaseForTests = vendor.base();
    settings.installIdentifierForTests = "install-test";
    settings.authServiceKey = "test-client-key";
    settings.store = store;
    settings.clock = &clock;
    settings.requestTimeout = std::chrono::milliseconds(3000);
    settings.openAuthorization = [this](const std::string& url) {
        std::lock_guard guard(mutex);
        opened.push_back(url);
        changedSignal.notify_all();
    };
    settings.onSecretWipe = [this](const std::string& label, bool allZero) {
        std::lock_guard guard(mutex);
        wipes.emplace_back(label, allZero);
    };
    // 1800000000 is 2027-01-15T08:00:00Z, a fixed start that lets tests compare exact times.
    clock.set(SystemTime(std::chrono::seconds(1800000000)));
    // Runs after the defaults, so a test can override or clear them, and before the service is
    // built from them.
    if (adjust) adjust(settings);
    native = std::make_unique<HealthNative>(settings);
    native->changed = [this](const Json& payload, HealthNative::Reply reply) {
        HookAnswer answer;
        {
            std::lock_guard guard(mutex);
            payloads.push_back(payload);
            // The script runs with the mutex held, so it must not call payloadsFor or
            // payloadCount, which lock it again.
            if (script) answer = script(payload);
        }
        changedSignal.notify_all();
        reply(answer.status, answer.body);
    };
}

HealthRig::~HealthRig() = default;

std::vector<Json> HealthRig::payloadsFor(const std::string& vendorId) {
    std::lock_guard guard(mutex);
    std::vector<Json> found;
    for (const auto& p : payloads)
        if (p.value("vendor", "") == vendorId) found.push_back(p);
    return found;
}

std::size_t HealthRig::payloadCount() {
    std::lock_guard guard(mutex);
    return payloads.size();
}

}  // namespace tovren::healthtest

// How the health service tells the sidecar what happened to a vendor, how a
// failed operation is reported, and how sign-ins are cancelled and the
// service stopped.
#include <future>
#include <nlohmann/json.hpp>

#include "health/HealthNative.h"
#include "health/HealthNativeError.h"
#include "health/HealthOAuthListener.h"
#include "health/HealthTokenStore.h"
#include "health/HealthVendorOperations.h"
#include "support/Json.h"

namespace tovren {

using Code = HealthNativeError::Code;

void HealthNative::notify(const std::string& vendor, bool present, const Json* state,
                          std::optional<std::int64_t> expectGen, Reply completion) {
    Json payload = {
        {"vendor", vendor}, {"present", present}, {"vendorGen", operations_->generation(vendor)}};
    if (state && state->is_object())
        for (const auto& [key, value] : state->items()) payload[key] = value;
    if (expectGen) payload["expectGen"] = *expectGen;
    if (!completion) completion = [](int, std::string) {};
    if (changed)
        changed(payload, std::move(completion));
    else
        completion(503, "{}");
}

void HealthNative::failure(const std::string& vendor, std::exception_ptr error, Reply completion) {
    if (!completion) completion = [](int, std::string) {};
    const char* reason = "auth-service";
    try {
        std::rethrow_exception(error);
    } catch (const HealthNativeError& e) {
        switch (e.code()) {
            case Code::stale:
                completion(409, "{}");
                return;
            case Code::memberLimit: {
                Json state = {{"state", "member-limit"}};
                notify(vendor, false, &state, std::nullopt, std::move(completion));
                return;
            }
            case Code::keychain:
                reason = "keychain";
                break;
            case Code::badAnswer:
                reason = "bad-answer";
                break;
            case Code::busy:
                reason = "callback-port-busy";
                break;
            case Code::authService:
            case Code::invalidGrant:
            case Code::scopesMissing:
                reason = "auth-service";
                break;
        }
    } catch (...) {
        // Transport, JSON and decoding failures read as the auth service's.
    }
    Json state = {{"state", "error"}, {"reason", reason}};
    notify(vendor, false, &state, std::nullopt, std::move(completion));
}

void HealthNative::reportPresence() {
    for (const auto& vendor : vendors()) {
        operations_->run(vendor, [this, vendor] {
            bool present;
            try {
                present = store_->read(vendor).has_value();
            } catch (...) {
                Json state = {{"state", "error"}, {"reason", "keychain"}};
                notify(vendor, false, &state, std::nullopt, nullptr);
                return;
            }
            notify(vendor, present, nullptr, std::nullopt, nullptr);
        });
    }
}

void HealthNative::cancel(const std::string& vendor, std::optional<std::int64_t> expectGen,
                          Reply completion) {
    std::shared_ptr<HealthOAuthListener> listener;
    {
        std::lock_guard guard(lock_);
        if (flow_ && flow_->vendor == vendor) {
            listener = flow_->listener;
            flow_.reset();
            operations_->invalidate(vendor, false);
        }
    }
    // Closed after the lock is released: closing never waits for the
    // time-out's queue, but nothing is gained by holding the lock meanwhile.
    if (listener) listener->close();
    Json state = {{"state", "not-connected"}, {"fact", "cancelled"}};
    notify(vendor, false, &state, expectGen, std::move(completion));
}

void HealthNative::stop() {
    for (const auto& vendor : vendors()) operations_->invalidate(vendor, true);
    std::optional<Flow> flow;
    {
        std::lock_guard guard(lock_);
        flow.swap(flow_);
    }
    if (flow) flow->listener->close();
    // The vendor queues are serial: a marker queued now runs after all the
    // work queued before it.
    for (const auto& vendor : vendors()) {
        std::promise<void> done;
        operations_->run(vendor, [&done] { done.set_value(); });
        done.get_future().wait();
    }
    finished_ = true;
}

}  // namespace tovren

// Disconnecting a vendor and revoking its grant.
#include "health/HealthNative.h"

#include <nlohmann/json.hpp>
#include "health/HealthNativeError.h"
#include "health/HealthOAuthListener.h"
#include "health/HealthTokenStore.h"
#include "health/HealthVendorOperations.h"
#include "health/HealthWipeableTokens.h"
#include "support/Json.h"
#include "support/Log.h"
#include "support/Url.h"

namespace tovren {

using Code = HealthNativeError::Code;

// Raises the vendor's generation and blocks it before anything else, so a sign-in still under way
// fails its next check instead of storing tokens. The removal itself then waits its turn on the
// vendor's own queue, behind work already queued there.
void HealthNative::disconnect(const std::string& vendor, std::optional<std::int64_t> expectGen,
                              Reply completion) {
    std::int64_t gen = operations_->invalidate(vendor, true);
    std::shared_ptr<HealthOAuthListener> listener;
    {
        // The flow is given up under the lock, but its listener is only copied out here and closed
        // after the lock is released.
        std::lock_guard guard(lock_);
        if (flow_ && flow_->vendor == vendor) {
            listener = flow_->listener;
            flow_.reset();
        }
    }
    if (listener) listener->close();
    operations_->run(vendor, [this, vendor, gen, expectGen, completion = std::move(completion)] {
        removeTokens(vendor, gen, expectGen, completion);
    });
}

// Acts only while gen is still the newest generation. If the disconnect got 5 and a later connect
// raised it to 6 before this ran, nothing is removed and the caller gets a stale error.
void HealthNative::removeTokens(const std::string& vendor, std::int64_t gen,
                                std::optional<std::int64_t> expectGen, Reply completion) {
    std::optional<HealthTokens> found;
    std::exception_ptr error;
    // Under the operations' lock so that no sign-in can commit between the
    // generation test, the read and the removal.
    operations_->withLock([&](HealthVendorOperations::Locked& ops) {
        if (ops.generation(vendor) != gen) {
            error = std::make_exception_ptr(HealthNativeError(Code::stale));
            return;
        }
        try {
            // Read before removing, because the revocation below needs the tokens after the record
            // is gone.
            found = store_->read(vendor);
            store_->remove(vendor);
        } catch (...) {
            error = std::current_exception();
        }
    });
    if (error) {
        failure(vendor, error, std::move(completion));
        return;
    }
    Json state = {{"state", "not-connected"}};
    if (vendor == "oura") state["fact"] = "revoke-in-oura";
    notify(vendor, false, &state, expectGen, std::move(completion));
    // The local removal and its announcement do not depend on the vendor's answer. With nothing
    // stored there is nothing to revoke.
    if (found) revoke(vendor, *found, gen);
}

void HealthNative::revoke(const std::string& vendor, const HealthTokens& tokens, std::int64_t gen) {
    HealthWipeableTokens copy(tokens.accessToken, tokens.refreshToken, "revoke",
                              settings_.onSecretWipe);
    if (vendor != "whoop") return;  // Oura has no revocation request
    std::unique_ptr<HealthWipeableTokens> refreshed;
    // An access token expiring exactly now counts as expired and is refreshed first, since the
    // revocation request must carry one.
    if (tokens.expiresAt <= now()) {
        try {
            HealthTokens fresh = refresh(vendor, tokens, gen, false);
            copy.wipe();
            refreshed = std::make_unique<HealthWipeableTokens>(
                fresh.accessToken, fresh.refreshToken, "revoke-refreshed", settings_.onSecretWipe);
        } catch (...) {
            // Revoke with the old token; the vendor may still accept it.
        }
    }
    // A reference, so the wipe at the end clears the copy that was really used.
    HealthWipeableTokens& use = refreshed ? *refreshed : copy;

    std::string url;
    if (auto base = vendorBase())
        url = *base + (base->ends_with("/") ? "" : "/") + "developer/v2/user/access";
    else
        url = "https://" + settings_.whoopApiHost + "/developer/v2/user/access";
    try {
        std::string token = use.accessText();
        Answer answer = request(url, "DELETE", nullptr, token);
        std::fill(token.begin(), token.end(), '\0');
        // Only the hundreds digit is logged: 204 gives 2.
        logLineWithPrefix("[tovren-health] ", "vendor=whoop op=revoke statusClass=" +
                                                  std::to_string(answer.status / 100));
    } catch (...) {
        logLineWithPrefix("[tovren-health] ", "vendor=whoop op=revoke outcome=failed");
    }
    use.wipe();
}

}  // namespace tovren

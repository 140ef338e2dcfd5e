#pragma once
// Where the health vendors' tokens live. Every operation takes a vendor id
// ("whoop" or "oura"). A store never calls back into the health service: it
// may be called under the vendor operations' lock.
#include <optional>
#include <string>

#include "health/HealthTokens.h"

namespace tovren {

class HealthTokenStore {
public:
    virtual ~HealthTokenStore() = default;
    // The vendor's tokens, or nullopt when none are stored. Throws
    // HealthNativeError(keychain) when the store fails and
    // HealthTokensDecodingError when the stored record is not token JSON.
    virtual std::optional<HealthTokens> read(const std::string& vendor) = 0;
    // Stores or replaces the vendor's tokens.
    virtual void write(const std::string& vendor, const HealthTokens& tokens) = 0;
    // Removes the vendor's tokens; removing what is not there succeeds.
    virtual void remove(const std::string& vendor) = 0;
};

}  // namespace tovren

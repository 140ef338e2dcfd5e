#pragma once
// One connected vendor's OAuth tokens, and their stored JSON form: an object
// with exactly the keys "accessToken", "refreshToken", "expiresAt", "scope"
// and "obtainedAt" (times in seconds since 1970, fractional).
#include <string>
#include <string_view>

namespace tovren {

struct HealthTokens {
    std::string accessToken;
    std::string refreshToken;
    double expiresAt = 0;  // expiry of the access token
    std::string scope;     // granted scopes, separated by single spaces
    double obtainedAt = 0;

    // Compact JSON. Throws HealthTokensEncodingError for a non-finite time,
    // which JSON cannot carry.
    std::string toJson() const;
    // Throws HealthTokensDecodingError unless the text is an object with all
    // five keys of the right types.
    static HealthTokens fromJson(std::string_view text);

    bool operator==(const HealthTokens&) const = default;
};

}  // namespace tovren

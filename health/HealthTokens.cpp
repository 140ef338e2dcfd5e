/*
 * Converts a token record to its stored JSON text and back, refusing in both directions rather
 * than passing on a partial record. Both use the same five keys, so a key changed in one must be
 * changed in the other, and records already stored would no longer decode.
 */
#include "health/HealthTokens.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "health/HealthNativeError.h"
#include "support/Json.h"

namespace tovren {

std::string HealthTokens::toJson() const {
    // Tested before the object is built, because the JSON library would write a non-finite number
    // as null, which fromJson then rejects.
    if (!std::isfinite(expiresAt) || !std::isfinite(obtainedAt))
        throw HealthTokensEncodingError("health tokens: a time is not a finite number");
    Json object = {{"accessToken", accessToken},
                   {"refreshToken", refreshToken},
                   {"expiresAt", expiresAt},
                   {"scope", scope},
                   {"obtainedAt", obtainedAt}};
    auto text = json::compact(object);
    if (!text) throw HealthTokensEncodingError("health tokens: not valid UTF-8");
    return *text;
}

HealthTokens HealthTokens::fromJson(std::string_view text) {
    auto object = json::parseObject(text);
    if (!object) throw HealthTokensDecodingError("health tokens: not a JSON object");
    // A missing key and a wrong type give the same error, which names the key but not the value,
    // keeping tokens out of messages.
    auto string = [&](const char* key) {
        const Json* value = json::member(*object, key);
        auto s = value ? json::asString(*value) : std::nullopt;
        if (!s) throw HealthTokensDecodingError(std::string("health tokens: bad ") + key);
        return *s;
    };
    auto number = [&](const char* key) {
        const Json* value = json::member(*object, key);
        auto n = value ? json::asNumber(*value) : std::nullopt;
        if (!n) throw HealthTokensDecodingError(std::string("health tokens: bad ") + key);
        return *n;
    };
    HealthTokens tokens;
    tokens.accessToken = string("accessToken");
    tokens.refreshToken = string("refreshToken");
    tokens.expiresAt = number("expiresAt");
    tokens.scope = string("scope");
    tokens.obtainedAt = number("obtainedAt");
    return tokens;
}

}  // namespace tovren

#pragma once
// Checks one message that the page posted to a bridge with reply before the
// bridge acts on it: a JSON object whose "v" is the integer 1, whose "op"
// names an allowed operation, whose keys are exactly that operation's keys,
// and whose texts are at most 100 characters. Every failure is the one error
// PageBridgeInvalid, which the bridge answers to the page as "invalid".
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "support/Json.h"

namespace tovren {

struct PageBridgeInvalid : std::runtime_error {
    PageBridgeInvalid() : std::runtime_error("invalid") {}
    // The page-facing code.
    static constexpr std::string_view code = "invalid";
};

class PageBridgeValidation {
public:
    // Operation name to the exact set of keys its messages carry, "v" and
    // "op" included.
    using Allowed = std::map<std::string, std::set<std::string>, std::less<>>;

    // The operation name and the whole message.
    static std::pair<std::string, Json> command(const Json& body, const Allowed& allowed);
    // A number (never a Boolean or a text) that is finite, integral, at least
    // 0 and at most 2^63; 2^63 itself, which the bound lets through, is held
    // as the largest signed 64-bit value.
    static std::int64_t integer(const Json& message, std::string_view key);
    // A non-empty text of at most 100 characters.
    static std::string string(const Json& message, std::string_view key);

    static constexpr std::size_t maxTextCharacters = 100;
};

}  // namespace tovren

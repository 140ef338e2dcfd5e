/*
 * Checks messages from the page before a bridge acts on them, throwing PageBridgeInvalid at the
 * first thing that does not fit. The command check settles the version, the operation and the
 * exact keys; the integer and string readers then check single values by key.
 */
#include "guards/PageBridgeValidation.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "support/Text.h"

namespace tovren {
namespace {

bool withinTextLimit(const std::string& text) {
    return text::characterCount(text) <= PageBridgeValidation::maxTextCharacters;
}

}  // namespace

std::pair<std::string, Json> PageBridgeValidation::command(const Json& body,
                                                           const Allowed& allowed) {
    if (!body.is_object()) throw PageBridgeInvalid();
    if (integer(body, "v") != 1) throw PageBridgeInvalid();
    const Json* op = json::member(body, "op");
    if (!op || !op->is_string()) throw PageBridgeInvalid();
    const auto entry = allowed.find(op->get<std::string>());
    if (entry == allowed.end()) throw PageBridgeInvalid();
    const std::set<std::string>& keys = entry->second;
    // The allowed set must list "v" and "op" too, since the body's size counts them. With equal
    // sizes and no unknown key, none can be missing.
    if (body.size() != keys.size()) throw PageBridgeInvalid();
    for (const auto& [key, value] : body.items()) {
        if (!keys.contains(key)) throw PageBridgeInvalid();
        if (value.is_string() && !withinTextLimit(value.get_ref<const std::string&>())) {
            throw PageBridgeInvalid();
        }
    }
    return {entry->first, body};
}

std::int64_t PageBridgeValidation::integer(const Json& message, std::string_view key) {
    const Json* value = json::member(message, key);
    if (!value || !value->is_number()) throw PageBridgeInvalid();  // Booleans are not numbers here
    // Comes before the signed branch because is_number_integer is also true for unsigned values.
    if (value->is_number_unsigned()) {
        const auto number = value->get<std::uint64_t>();
        constexpr std::uint64_t bound = std::uint64_t{1} << 63;
        if (number > bound) throw PageBridgeInvalid();
        // 2^63 is one past the largest int64, so 9223372036854775808 becomes 9223372036854775807.
        // A double cannot hold that largest value and rounds it to 2^63, so both branches accept
        // the bound and clamp it.
        if (number == bound) return std::numeric_limits<std::int64_t>::max();
        return static_cast<std::int64_t>(number);
    }
    if (value->is_number_integer()) {
        const auto number = value->get<std::int64_t>();
        if (number < 0) throw PageBridgeInvalid();
        return number;
    }
    const double number = value->get<double>();
    // Checked before the cast, which is undefined for values out of range: 2.0 gives 2, while 2.5
    // and -1.0 throw.
    if (!std::isfinite(number) || number != std::trunc(number) || number < 0 || number > 0x1p63) {
        throw PageBridgeInvalid();
    }
    if (number == 0x1p63) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(number);
}

std::string PageBridgeValidation::string(const Json& message, std::string_view key) {
    const Json* value = json::member(message, key);
    if (!value || !value->is_string()) throw PageBridgeInvalid();
    const auto& text = value->get_ref<const std::string&>();
    // Empty text is refused here, though command lets it through.
    if (text.empty() || !withinTextLimit(text)) throw PageBridgeInvalid();
    return text;
}

}  // namespace tovren

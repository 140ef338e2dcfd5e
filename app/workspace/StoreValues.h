#pragma once
// Small readers over the dynamic JSON records of the workspace store.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/Json.h"

namespace tovren::store {

// Lookups that never insert: nullptr when absent or when `value` is not an
// object.
inline const Json* member(const Json& value, std::string_view key) {
    return json::member(value, key);
}

inline bool isTrue(const Json* value) { return value && value->is_boolean() && value->get<bool>(); }
inline bool isObject(const Json* value) { return value && value->is_object(); }
inline bool isArray(const Json* value) { return value && value->is_array(); }
// The string when `value` is one.
inline const std::string* stringOf(const Json* value) {
    return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}
inline bool isString(const Json* value, std::string_view text) {
    const std::string* s = stringOf(value);
    return s && *s == text;
}
// A JSON number (booleans are never numbers here).
inline bool isNumber(const Json* value) { return value && value->is_number(); }

bool isArrayOfObjects(const Json& value);
bool isArrayOfStrings(const Json& value);

// Index of the first element of `tasks` that is an object whose "id" is the
// string `id`; elements without a string id are skipped.
std::optional<std::size_t> findTask(const Json& tasks, std::string_view id);

// The whole text is `min` to `max` characters of A-Z, a-z, 0-9, "_" and "-".
bool matchesIdPattern(std::string_view text, std::size_t min, std::size_t max);

// "claude" or "codex".
bool isEngine(const Json* value);

// A JSON number read as whole milliseconds (fraction dropped); nullopt for
// anything else and for values outside the 64-bit range.
std::optional<std::int64_t> wholeMillis(const Json* value);

// now - at, or nullopt when the difference leaves the 64-bit range.
std::optional<std::int64_t> elapsedMillis(std::int64_t now, std::int64_t at);

// Ids the store makes: the first 12 hexadecimal digits of a random UUID, in
// lower case.
std::string newShortId();

// Empty object / array helpers used when a stored member has the wrong type.
inline Json objectOrEmpty(const Json* value) { return isObject(value) ? *value : Json::object(); }

}  // namespace tovren::store

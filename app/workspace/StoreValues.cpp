/*
 * Checks and conversions that turn loosely typed JSON into values the store can rely on, reporting
 * a mismatch as false or nullopt instead of throwing. The time readers work as a pair: one brings
 * a JSON number into the signed 64-bit range, the other subtracts two such values without
 * overflowing. The rest validate arrays and id text, find a task's position and make new ids. No
 * state is kept between calls.
 */
#include "app/workspace/StoreValues.h"

#include <cmath>
#include <limits>

#include "support/Crypto.h"

namespace tovren::store {

// An empty array passes, since no element breaks the rule.
bool isArrayOfObjects(const Json& value) {
    if (!value.is_array()) {
        return false;
    }
    for (const Json& element : value) {
        if (!element.is_object()) {
            return false;
        }
    }
    return true;
}

bool isArrayOfStrings(const Json& value) {
    if (!value.is_array()) {
        return false;
    }
    for (const Json& element : value) {
        if (!element.is_string()) {
            return false;
        }
    }
    return true;
}

// With duplicate ids the lowest index wins. The index holds only as long as the array keeps its
// order.
std::optional<std::size_t> findTask(const Json& tasks, std::string_view id) {
    if (!tasks.is_array()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        if (const std::string* taskId = stringOf(member(tasks[i], "id")); taskId && *taskId == id) {
            return i;
        }
    }
    return std::nullopt;
}

bool matchesIdPattern(std::string_view text, std::size_t min, std::size_t max) {
    if (text.size() < min || text.size() > max) {
        return false;
    }
    for (char c : text) {
        bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

bool isEngine(const Json* value) { return isString(value, "claude") || isString(value, "codex"); }

std::optional<std::int64_t> wholeMillis(const Json* value) {
    if (!isNumber(value)) {
        return std::nullopt;
    }
    // The library also reports unsigned numbers as integers, so they are excluded here and
    // range-checked below.
    if (value->is_number_integer() && !value->is_number_unsigned()) {
        return value->get<std::int64_t>();
    }
    if (value->is_number_unsigned()) {
        auto u = value->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(u);
    }
    // Truncation goes towards zero: 1500.9 gives 1500 and -0.5 gives 0.
    double d = std::trunc(value->get<double>());
    // 2^63 is exactly representable; everything below it converts safely.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(d);
}

std::optional<std::int64_t> elapsedMillis(std::int64_t now, std::int64_t at) {
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(now, at, &difference)) {
        return std::nullopt;
    }
    return difference;
}

std::string newShortId() {
    std::string id;
    id.reserve(12);
    // Dashes are skipped and do not count: "3F2A9C01-7B4E-..." gives "3f2a9c017b4e".
    for (char c : makeUuid()) {
        if (c == '-') {
            continue;
        }
        id += (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
        if (id.size() == 12) {
            break;
        }
    }
    return id;
}

}  // namespace tovren::store

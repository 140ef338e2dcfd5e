/*
 * Reads typed fields out of JSON objects, either strictly or leniently. The strict readers look a
 * member up, check its kind and throw JsonFieldError naming the key when it does not fit; the
 * required forms also throw when the member is absent, where the optional ones answer nullopt.
 * Both treat a JSON null as absent. The predicates and lenient readers further down answer false,
 * nullptr or nullopt instead of throwing.
 */
#include "support/JsonFields.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "support/Json.h"

namespace tovren::json {

// Must leave by throwing: callers dereference the pointer or optional right after the call, with
// no other branch for the failed case.
void fieldError(std::string_view key, std::string_view problem) {
    std::string message = "\"";
    message.append(key).append("\" ").append(problem);
    throw JsonFieldError(message);
}

// The result refers into objectValue and lives no longer than it. An objectValue that is not an
// object is reported as a missing key too, since member answers nullptr for it.
const Json& required(const Json& objectValue, std::string_view key) {
    const Json* found = member(objectValue, key);
    if (!found || found->is_null()) fieldError(key, "is missing");
    return *found;
}

// A member of the wrong kind is still returned, so the caller's kind check throws for it rather
// than passing it off as absent.
const Json* optional(const Json& objectValue, std::string_view key) {
    const Json* found = member(objectValue, key);
    if (!found || found->is_null()) return nullptr;
    return found;
}

// Looks nothing up: key only labels the error. Handing back the same reference lets the check sit
// inside a larger expression.
const Json& object(const Json& value, std::string_view key) {
    if (!value.is_object()) fieldError(key, "is not an object");
    return value;
}

const Json& array(const Json& value, std::string_view key) {
    if (!value.is_array()) fieldError(key, "is not an array");
    return value;
}

std::string string(const Json& value, std::string_view key) {
    auto s = asString(value);
    if (!s) fieldError(key, "is not a string");
    return std::move(*s);
}

// Accepts floats without a fraction: 1e3 reads as 1000, while 1.5 and 9223372036854775808 are
// refused.
std::int64_t integer(const Json& value, std::string_view key) {
    auto n = asIntegral(value);
    if (!n) fieldError(key, "is not a 64-bit integer");
    return *n;
}

double number(const Json& value, std::string_view key) {
    auto n = asNumber(value);
    if (!n) fieldError(key, "is not a number");
    return *n;
}

bool boolean(const Json& value, std::string_view key) {
    auto b = asBool(value);
    if (!b) fieldError(key, "is not a boolean");
    return *b;
}

namespace {

std::vector<std::string> strings(const Json& value, std::string_view key) {
    std::vector<std::string> out;
    // The array check has to come before the loop, because nlohmann iterates a lone string as a
    // single element and would let it pass as a list of one.
    out.reserve(array(value, key).size());
    for (const Json& element : value) out.push_back(string(element, key));
    return out;
}

}  // namespace

std::string requiredString(const Json& o, std::string_view key) {
    return string(required(o, key), key);
}

std::optional<std::string> optionalString(const Json& o, std::string_view key) {
    const Json* v = optional(o, key);
    if (!v) return std::nullopt;
    return string(*v, key);
}

std::int64_t requiredInteger(const Json& o, std::string_view key) {
    return integer(required(o, key), key);
}

std::optional<std::int64_t> optionalInteger(const Json& o, std::string_view key) {
    const Json* v = optional(o, key);
    if (!v) return std::nullopt;
    return integer(*v, key);
}

double requiredNumber(const Json& o, std::string_view key) { return number(required(o, key), key); }

std::optional<double> optionalNumber(const Json& o, std::string_view key) {
    const Json* v = optional(o, key);
    if (!v) return std::nullopt;
    return number(*v, key);
}

bool requiredBoolean(const Json& o, std::string_view key) { return boolean(required(o, key), key); }

std::optional<bool> optionalBoolean(const Json& o, std::string_view key) {
    const Json* v = optional(o, key);
    if (!v) return std::nullopt;
    return boolean(*v, key);
}

std::vector<std::string> requiredStrings(const Json& o, std::string_view key) {
    return strings(required(o, key), key);
}

std::optional<std::vector<std::string>> optionalStrings(const Json& o, std::string_view key) {
    const Json* v = optional(o, key);
    if (!v) return std::nullopt;
    return strings(*v, key);
}

std::optional<std::map<std::string, std::string>> optionalStringMap(const Json& o,
                                                                    std::string_view key) {
    const Json* v = optional(o, key);
    if (!v) return std::nullopt;
    std::map<std::string, std::string> out;
    // object returns its own argument, so begin and v->end() belong to the same container.
    for (auto it = object(*v, key).begin(); it != v->end(); ++it) {
        // A null entry throws here, and the error names the outer key, not the entry's.
        out.emplace(it.key(), string(it.value(), key));
    }
    return out;
}

bool isTrue(const Json* value) { return value && value->is_boolean() && value->get<bool>(); }
bool isObject(const Json* value) { return value && value->is_object(); }
bool isArray(const Json* value) { return value && value->is_array(); }
bool isNumber(const Json* value) { return value && value->is_number(); }

const std::string* stringOf(const Json* value) {
    return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

// Unlike optionalString, a member of another kind gives nullopt, not an exception.
std::optional<std::string> stringMember(const Json& object, std::string_view key) {
    if (const std::string* text = stringOf(member(object, key))) return *text;
    return std::nullopt;
}

bool isString(const Json* value, std::string_view text) {
    const std::string* s = stringOf(value);
    return s && *s == text;
}

// An empty array passes.
bool isArrayOfObjects(const Json& value) {
    if (!value.is_array()) return false;
    for (const Json& element : value) {
        if (!element.is_object()) return false;
    }
    return true;
}

bool isArrayOfStrings(const Json& value) {
    if (!value.is_array()) return false;
    for (const Json& element : value) {
        if (!element.is_string()) return false;
    }
    return true;
}

// Drops the fraction toward zero: 1.9 gives 1 and -1.9 gives -1, where asIntegral refuses both.
std::optional<std::int64_t> truncatedInteger(const Json* value) {
    if (!isNumber(value)) return std::nullopt;
    // Tested first because is_number_integer also holds for unsigned values, and reading 2^63 as
    // int64 would turn it negative.
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(u);
    }
    if (value->is_number_integer()) return value->get<std::int64_t>();
    const double d = std::trunc(value->get<double>());
    // 2^63 is exactly representable; everything below it converts safely.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(d);
}

}  // namespace tovren::json

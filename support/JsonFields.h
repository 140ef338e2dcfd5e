#pragma once
// Strict field readers for records kept as JSON (stored documents, the
// messages of the local API).
//
// Throwing readers: a required key must be present, not null and of its
// kind; an optional key may be missing or null (absent), but a value it holds
// must be of its kind. Every violation throws JsonFieldError naming the key.
// Keys a record does not know are the caller's to ignore.
//
// Lookups: for records read leniently, where a member of the wrong kind
// counts as absent. They never throw and never insert.
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tovren {

using Json = nlohmann::json;

struct JsonFieldError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

namespace json {

// Throws JsonFieldError "\"<key>\" <problem>".
[[noreturn]] void fieldError(std::string_view key, std::string_view problem);

// The member, throwing when it is missing or null.
const Json& required(const Json& object, std::string_view key);
// The member, or nullptr when it is missing or null.
const Json* optional(const Json& object, std::string_view key);

// The value itself when it is of the kind; `key` names it in the error.
const Json& object(const Json& value, std::string_view key);
const Json& array(const Json& value, std::string_view key);
std::string string(const Json& value, std::string_view key);
// An integral number that fits in 64 bits (1, 1.0; not 1.5), as asIntegral.
std::int64_t integer(const Json& value, std::string_view key);
// Any number, as a double.
double number(const Json& value, std::string_view key);
bool boolean(const Json& value, std::string_view key);

// Readers of one key of an object.
std::string requiredString(const Json& object, std::string_view key);
std::optional<std::string> optionalString(const Json& object, std::string_view key);
std::int64_t requiredInteger(const Json& object, std::string_view key);
std::optional<std::int64_t> optionalInteger(const Json& object, std::string_view key);
double requiredNumber(const Json& object, std::string_view key);
std::optional<double> optionalNumber(const Json& object, std::string_view key);
bool requiredBoolean(const Json& object, std::string_view key);
std::optional<bool> optionalBoolean(const Json& object, std::string_view key);
std::vector<std::string> requiredStrings(const Json& object, std::string_view key);
std::optional<std::vector<std::string>> optionalStrings(const Json& object, std::string_view key);
std::optional<std::map<std::string, std::string>> optionalStringMap(const Json& object,
                                                                    std::string_view key);

// Lookups over a member that may be absent (nullptr).
bool isTrue(const Json* value);
bool isObject(const Json* value);
bool isArray(const Json* value);
bool isNumber(const Json* value);
// The string when `value` is one, else nullptr.
const std::string* stringOf(const Json* value);
// The member's text when the object has the key and its value is a string.
std::optional<std::string> stringMember(const Json& object, std::string_view key);
// A string equal to `text`.
bool isString(const Json* value, std::string_view text);
bool isArrayOfObjects(const Json& value);
bool isArrayOfStrings(const Json& value);
// Any number with its fraction dropped, when the result fits in 64 bits;
// nullopt for anything else.
std::optional<std::int64_t> truncatedInteger(const Json* value);

}  // namespace json
}  // namespace tovren

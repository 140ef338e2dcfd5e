#pragma once
// Strict field readers shared by the calendar records' JSON forms.
//
// A required key must be present, not null and of its type; an optional key
// may be missing or null (absent) but, when it holds a value, that value must
// be of its type. Keys a record does not know are ignored. Every violation
// throws CalendarJsonError naming the key.
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/Iso8601.h"
#include "support/Json.h"

namespace tovren {

struct CalendarJsonError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

namespace calendarjson {

[[noreturn]] void fail(std::string_view key, std::string_view problem);

// The value itself when it is an object.
const Json& object(const Json& value, std::string_view key);
// The member, throwing when it is missing or null.
const Json& required(const Json& object, std::string_view key);
// The member, or nullptr when it is missing or null.
const Json* optional(const Json& object, std::string_view key);

std::string string(const Json& value, std::string_view key);
std::int64_t integer(const Json& value, std::string_view key);
bool boolean(const Json& value, std::string_view key);
// Standard base64 text, decoded.
std::string bytes(const Json& value, std::string_view key);
// Seconds since 2001-01-01T00:00:00Z as a JSON number.
SystemTime instant(const Json& value, std::string_view key);
Json instantValue(SystemTime t);

template <class Read>
auto list(const Json& value, std::string_view key, Read read) {
    if (!value.is_array()) fail(key, "is not an array");
    std::vector<decltype(read(value))> out;
    out.reserve(value.size());
    for (const Json& element : value) out.push_back(read(element));
    return out;
}

template <class Read>
auto dictionary(const Json& value, std::string_view key, Read read) {
    if (!value.is_object()) fail(key, "is not an object");
    std::map<std::string, decltype(read(value))> out;
    for (auto it = value.begin(); it != value.end(); ++it) out.emplace(it.key(), read(it.value()));
    return out;
}

// Readers of one key of an object.
std::string requiredString(const Json& object, std::string_view key);
std::optional<std::string> optionalString(const Json& object, std::string_view key);
std::int64_t requiredInteger(const Json& object, std::string_view key);
std::optional<std::int64_t> optionalInteger(const Json& object, std::string_view key);
bool requiredBoolean(const Json& object, std::string_view key);
std::optional<bool> optionalBoolean(const Json& object, std::string_view key);
std::vector<std::string> requiredStrings(const Json& object, std::string_view key);
std::optional<std::vector<std::string>> optionalStrings(const Json& object, std::string_view key);
std::optional<std::map<std::string, std::string>> optionalStringMap(const Json& object,
                                                                    std::string_view key);

// Writers: an absent optional leaves the key out.
template <class T>
void put(Json& object, const char* key, const std::optional<T>& value) {
    if (value) object[key] = *value;
}

Json stringList(const std::vector<std::string>& values);

// Records with toJson / fromJson, in lists, maps and optional fields.
template <class T>
Json recordList(const std::vector<T>& values) {
    Json out = Json::array();
    for (const auto& value : values) out.push_back(value.toJson());
    return out;
}

template <class T>
Json recordMap(const std::map<std::string, T>& values) {
    Json out = Json::object();
    for (const auto& [key, value] : values) out[key] = value.toJson();
    return out;
}

template <class T>
std::vector<T> recordListFrom(const Json& value, std::string_view key) {
    return list(value, key, [](const Json& e) { return T::fromJson(e); });
}

template <class T>
std::map<std::string, T> recordMapFrom(const Json& value, std::string_view key) {
    return dictionary(value, key, [](const Json& e) { return T::fromJson(e); });
}

template <class T>
std::optional<T> optionalRecord(const Json& object, std::string_view key) {
    const Json* v = optional(object, key);
    if (!v) return std::nullopt;
    return T::fromJson(*v);
}

}  // namespace calendarjson
}  // namespace tovren

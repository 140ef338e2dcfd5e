#pragma once
// The calendar records' JSON forms: the strict field readers of
// support/JsonFields.h (a violation throws CalendarJsonError naming the key;
// keys a record does not know are ignored), plus bytes, instants and the
// record helpers the calendar documents share.
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/Iso8601.h"
#include "support/Json.h"
#include "support/JsonFields.h"

namespace tovren {

using CalendarJsonError = JsonFieldError;

namespace calendarjson {

using namespace json;

// Standard base64 text, decoded.
std::string bytes(const Json& value, std::string_view key);
// Seconds since 2001-01-01T00:00:00Z as a JSON number.
SystemTime instant(const Json& value, std::string_view key);
Json instantValue(SystemTime t);

// The helpers below take the JSON type from their arguments, so that this
// header names it through <nlohmann/json_fwd.hpp> alone: they are
// instantiated where the whole library is included.

template <class JsonType, class Read>
auto list(const JsonType& value, std::string_view key, Read read) {
    array(value, key);
    std::vector<decltype(read(value))> out;
    out.reserve(value.size());
    for (const JsonType& element : value) out.push_back(read(element));
    return out;
}

template <class JsonType, class Read>
auto dictionary(const JsonType& value, std::string_view key, Read read) {
    object(value, key);
    std::map<std::string, decltype(read(value))> out;
    for (auto it = value.begin(); it != value.end(); ++it) out.emplace(it.key(), read(it.value()));
    return out;
}

// Writers: an absent optional leaves the key out.
template <class JsonType, class T>
void put(JsonType& object, const char* key, const std::optional<T>& value) {
    if (value) object[key] = *value;
}

Json stringList(const std::vector<std::string>& values);

// Records with toJson / fromJson, in lists, maps and optional fields.
template <class T>
auto recordList(const std::vector<T>& values) {
    using JsonType = decltype(std::declval<const T&>().toJson());
    JsonType out = JsonType::array();
    for (const auto& value : values) out.push_back(value.toJson());
    return out;
}

template <class T>
auto recordMap(const std::map<std::string, T>& values) {
    using JsonType = decltype(std::declval<const T&>().toJson());
    JsonType out = JsonType::object();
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

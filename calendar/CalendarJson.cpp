#include "calendar/CalendarJson.h"

#include <cmath>

#include "support/Encoding.h"

namespace tovren::calendarjson {
namespace {

// 2001-01-01T00:00:00Z in seconds since 1970.
constexpr std::int64_t referenceEpoch = 978'307'200;
// Instants cover the years 0001 to 9999 (about -6.3e10 to 2.5e11 seconds
// from 2001); anything further out is not an instant of this document.
constexpr double instantLimit = 3.2e11;

}  // namespace

void fail(std::string_view key, std::string_view problem) {
    std::string message = "calendar JSON: \"";
    message.append(key).append("\" ").append(problem);
    throw CalendarJsonError(message);
}

const Json& object(const Json& value, std::string_view key) {
    if (!value.is_object()) fail(key, "is not an object");
    return value;
}

const Json& required(const Json& objectValue, std::string_view key) {
    const Json* member = json::member(objectValue, key);
    if (!member || member->is_null()) fail(key, "is missing");
    return *member;
}

const Json* optional(const Json& objectValue, std::string_view key) {
    const Json* member = json::member(objectValue, key);
    if (!member || member->is_null()) return nullptr;
    return member;
}

std::string string(const Json& value, std::string_view key) {
    auto s = json::asString(value);
    if (!s) fail(key, "is not a string");
    return std::move(*s);
}

std::int64_t integer(const Json& value, std::string_view key) {
    auto n = json::asIntegral(value);
    if (!n) fail(key, "is not a 64-bit integer");
    return *n;
}

bool boolean(const Json& value, std::string_view key) {
    auto b = json::asBool(value);
    if (!b) fail(key, "is not a boolean");
    return *b;
}

std::string bytes(const Json& value, std::string_view key) {
    auto decoded = base64Decode(string(value, key));
    if (!decoded) fail(key, "is not base64");
    return toString(*decoded);
}

SystemTime instant(const Json& value, std::string_view key) {
    auto seconds = json::asNumber(value);
    if (!seconds || !std::isfinite(*seconds) || std::fabs(*seconds) > instantLimit) {
        fail(key, "is not an instant");
    }
    auto micros = static_cast<std::int64_t>(std::llround(*seconds * 1e6));
    return SystemTime{} + std::chrono::seconds(referenceEpoch) + std::chrono::microseconds(micros);
}

Json instantValue(SystemTime t) {
    auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() -
        referenceEpoch * 1'000'000LL;
    // Whole seconds are written as integers; a fraction as a double.
    if (micros % 1'000'000LL == 0) return Json(micros / 1'000'000LL);
    return Json(static_cast<double>(micros) / 1e6);
}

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

bool requiredBoolean(const Json& o, std::string_view key) { return boolean(required(o, key), key); }

std::optional<bool> optionalBoolean(const Json& o, std::string_view key) {
    const Json* v = optional(o, key);
    if (!v) return std::nullopt;
    return boolean(*v, key);
}

std::vector<std::string> requiredStrings(const Json& o, std::string_view key) {
    return list(required(o, key), key, [key](const Json& e) { return string(e, key); });
}

std::optional<std::vector<std::string>> optionalStrings(const Json& o, std::string_view key) {
    const Json* v = optional(o, key);
    if (!v) return std::nullopt;
    return list(*v, key, [key](const Json& e) { return string(e, key); });
}

std::optional<std::map<std::string, std::string>> optionalStringMap(const Json& o,
                                                                    std::string_view key) {
    const Json* v = optional(o, key);
    if (!v) return std::nullopt;
    return dictionary(*v, key, [key](const Json& e) { return string(e, key); });
}

Json stringList(const std::vector<std::string>& values) {
    Json out = Json::array();
    for (const auto& v : values) out.push_back(v);
    return out;
}

}  // namespace tovren::calendarjson

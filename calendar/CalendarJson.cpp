#include "calendar/CalendarJson.h"

#include <cmath>

#include "support/Encoding.h"
#include "support/ReferenceDate.h"

namespace tovren::calendarjson {
namespace {

// Instants are kept in nanoseconds of 64 bits (about the years 1678 to 2262);
// stay well inside.
constexpr double instantLimit = 8.0e9;

}  // namespace

std::string bytes(const Json& value, std::string_view key) {
    auto decoded = base64Decode(string(value, key));
    if (!decoded) fieldError(key, "is not base64");
    return toString(*decoded);
}

SystemTime instant(const Json& value, std::string_view key) {
    auto seconds = json::asNumber(value);
    if (!seconds || !std::isfinite(*seconds) || std::fabs(*seconds) > instantLimit) {
        fieldError(key, "is not an instant");
    }
    auto nanos = static_cast<std::int64_t>(std::llround(*seconds * 1e9));
    return SystemTime{} + std::chrono::seconds(referenceDateUnixSeconds) +
           std::chrono::nanoseconds(nanos);
}

Json instantValue(SystemTime t) {
    auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() -
        referenceDateUnixSeconds * 1'000'000'000LL;
    // Whole seconds are written as integers; a fraction as a double.
    if (nanos % 1'000'000'000LL == 0) return Json(nanos / 1'000'000'000LL);
    return Json(static_cast<double>(nanos) / 1e9);
}

Json stringList(const std::vector<std::string>& values) {
    Json out = Json::array();
    for (const auto& v : values) out.push_back(v);
    return out;
}

}  // namespace tovren::calendarjson

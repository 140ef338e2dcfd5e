#include "calendar/engine/CalendarJson.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "support/Encoding.h"
#include "support/ReferenceDate.h"

namespace tovren::calendarjson {
namespace {

// Instants cover the years 0001 to 9999 (about -6.3e10 to 2.5e11 seconds
// from 2001); anything further out is not an instant of this document.
constexpr double instantLimit = 3.2e11;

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
    auto micros = static_cast<std::int64_t>(std::llround(*seconds * 1e6));
    return SystemTime{} + std::chrono::seconds(referenceDateUnixSeconds) +
           std::chrono::microseconds(micros);
}

Json instantValue(SystemTime t) {
    auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() -
        referenceDateUnixSeconds * 1'000'000LL;
    // Whole seconds are written as integers; a fraction as a double.
    if (micros % 1'000'000LL == 0) return Json(micros / 1'000'000LL);
    return Json(static_cast<double>(micros) / 1e6);
}

Json stringList(const std::vector<std::string>& values) {
    Json out = Json::array();
    for (const auto& v : values) out.push_back(v);
    return out;
}

}  // namespace tovren::calendarjson

/*
 * Holds the pure rules for mirroring tasks to Google events: when to retry a failed request, and
 * which event id belongs to a task. For retries, errorReason takes the reason from an error body,
 * and retryDelayMs weighs it with the status and the Retry-After value. The clock and the random
 * number are passed in, so equal inputs give equal results. eventId derives an id from the task id
 * alone, so the same task gets the same id each time.
 */
#include "calendar/google/GoogleMirror.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "support/Json.h"
#include "support/Text.h"

namespace tovren::google::GoogleMirror {
namespace {

// The 32 symbols of base32hex in lower case, which are also the characters Google allows in event
// ids. A symbol's position is its 5-bit value.
constexpr std::string_view alphabet = "0123456789abcdefghijklmnopqrstuv";

bool allDigits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// Returns -1 for a non-digit or a read past the end, which the caller's range checks then reject.
int twoDigits(std::string_view text, std::size_t at) {
    if (at + 2 > text.size() || text[at] < '0' || text[at] > '9' || text[at + 1] < '0' ||
        text[at + 1] > '9')
        return -1;
    return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

// "Sun, 06 Nov 1994 08:49:37 GMT" (English names, GMT/UTC), as ms since 1970.
std::optional<double> parseImfDate(std::string_view text) {
    static constexpr std::array<std::string_view, 7> days = {"Mon", "Tue", "Wed", "Thu",
                                                             "Fri", "Sat", "Sun"};
    static constexpr std::array<std::string_view, 12> months = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Every fixed offset below relies on this length. Longer text fails later, because the zone is
    // everything from offset 26 on.
    if (text.size() < 29) return std::nullopt;
    const std::string_view dayName = text.substr(0, 3);
    bool knownDay = false;
    for (auto d : days) knownDay = knownDay || d == dayName;
    if (!knownDay || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
        text[16] != ' ' || text[19] != ':' || text[22] != ':' || text[25] != ' ')
        return std::nullopt;
    const int day = twoDigits(text, 5);
    int month = 0;
    for (std::size_t i = 0; i < months.size(); ++i)
        if (months[i] == text.substr(8, 3)) month = static_cast<int>(i) + 1;
    const std::string_view yearText = text.substr(12, 4);
    const int hour = twoDigits(text, 17), minute = twoDigits(text, 20),
              second = twoDigits(text, 23);
    const std::string_view zone = text.substr(26);
    if (month == 0 || day < 1 || !allDigits(yearText) || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > 59 || (zone != "GMT" && zone != "UTC"))
        return std::nullopt;
    const int year = std::atoi(std::string(yearText).c_str());
    const std::chrono::year_month_day ymd{std::chrono::year(year),
                                          std::chrono::month(static_cast<unsigned>(month)),
                                          std::chrono::day(static_cast<unsigned>(day))};
    // Catches days the month lacks, such as 31 Feb. The weekday is checked only as a name, not
    // against the date.
    if (!ymd.ok()) return std::nullopt;
    // "Thu, 01 Jan 1970 00:00:10 GMT" is day 0 plus 10 seconds, giving 10000.
    const auto days1970 = std::chrono::sys_days(ymd).time_since_epoch().count();
    return (static_cast<double>(days1970) * 86400.0 + hour * 3600.0 + minute * 60.0 + second) *
           1000.0;
}

}  // namespace

bool isQuotaReason(std::string_view reason) {
    return reason == "rateLimitExceeded" || reason == "userRateLimitExceeded";
}

std::optional<std::int64_t> retryDelayMs(int retry, std::optional<int> status,
                                         const std::optional<std::string>& reason,
                                         const std::optional<std::string>& retryAfter,
                                         double random, double nowMs) {
    // `retry` counts from 1 and indexes baseDelaysMs below, so that table needs at least
    // maxRetries entries.
    if (retry < 1 || retry > maxRetries) return std::nullopt;
    // A missing status counts as retryable. A 403 is retried only for a quota reason, since other
    // refusals would not change by waiting.
    const bool retryable = !status || *status == 429 || (*status >= 500 && *status <= 599) ||
                           (*status == 403 && reason && isQuotaReason(*reason));
    if (!retryable) return std::nullopt;
    // With `random` from 0 to 1 the factor runs from 0.8 to 1.2, which spreads out clients that
    // failed together; 0.5 gives the base delay itself.
    const double delay = std::round((random * 0.4 + 0.8) * baseDelaysMs[retry - 1]);
    const auto after = retryAfterMs(retryAfter, nowMs);
    if (!after) return static_cast<std::int64_t>(delay);
    // A wait beyond the limit ends the retries instead of being shortened. This also keeps huge
    // values away from the integer cast below.
    if (*after > longestRetryAfterMs) return std::nullopt;
    return static_cast<std::int64_t>(std::max(delay, *after));
}

// Accepts both header forms: "120" gives 120000, and a date gives the time left from nowMs, or 0
// once it has passed. Unreadable text gives none, so the caller falls back to its own delay.
std::optional<double> retryAfterMs(const std::optional<std::string>& value, double nowMs) {
    if (!value) return std::nullopt;
    const std::string text = text::trimSpacesAndTabs(*value);
    if (text.empty()) return std::nullopt;
    if (allDigits(text)) return std::strtod(text.c_str(), nullptr) * 1000.0;
    const auto at = parseImfDate(text);
    if (!at) return std::nullopt;
    return std::max(0.0, *at - nowMs);
}

std::optional<std::string> errorReason(std::string_view body) {
    const auto parsed = json::parse(body);
    if (!parsed) return std::nullopt;
    const Json* error = json::member(*parsed, "error");
    if (!error || !error->is_object()) return std::nullopt;
    const Json* errors = json::member(*error, "errors");
    if (!errors || !errors->is_array() || errors->empty()) return std::nullopt;
    // One malformed entry discards the whole list, although only the first entry's reason is used.
    for (const Json& entry : *errors)
        if (!entry.is_object()) return std::nullopt;
    const Json* reason = json::member(errors->front(), "reason");
    return reason ? json::asString(*reason) : std::nullopt;
}

// Encodes the bytes five bits at a time after a fixed prefix. "a" is 01100001: 01100 is 12, "c",
// and the remaining 001 is padded to 00100, "4", giving "tv0c4".
std::optional<std::string> eventId(std::string_view taskId) {
    if (taskId.empty()) return std::nullopt;
    std::string out = "tv0";
    unsigned buffer = 0;
    int bits = 0;
    for (unsigned char byte : taskId) {
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 5) {
            out += alphabet[(buffer >> (bits - 5)) & 31u];
            bits -= 5;
        }
        // Keeps only the bits not yet written, at most four, so the buffer never grows past 12
        // bits.
        buffer &= (1u << bits) - 1u;
    }
    if (bits > 0) out += alphabet[(buffer << (5 - bits)) & 31u];
    const Json asJson = out;
    // Only length can fail here: 638 bytes give exactly 1024 characters, and a longer task id gets
    // no event id.
    if (!validEventId(&asJson)) return std::nullopt;
    return out;
}

// Takes a JSON pointer so that a missing or non-text member is simply invalid. Upper case is
// refused, as the alphabet lacks it.
bool validEventId(const Json* value) {
    if (!value || !value->is_string()) return false;
    const auto& text = value->get_ref<const std::string&>();
    if (text.size() < 5 || text.size() > 1024) return false;
    for (char c : text)
        if (alphabet.find(c) == std::string_view::npos) return false;
    return true;
}

}  // namespace tovren::google::GoogleMirror

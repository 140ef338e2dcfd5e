#pragma once
// The retry and event-id policy of the Calendar API calls: pure functions,
// the clock and the random number come from the caller.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tovren::google {

namespace GoogleMirror {

inline constexpr int maxRetries = 3;
inline constexpr double baseDelaysMs[3] = {1000.0, 5000.0, 25000.0};
// Longest Retry-After that is waited for.
inline constexpr double longestRetryAfterMs = 60000.0;

// Error reasons that make a 403 worth retrying.
bool isQuotaReason(std::string_view reason);

// Milliseconds to wait before retry number `retry` (1 for the first), or
// none: do not retry. `status` none means the request got no HTTP answer.
std::optional<std::int64_t> retryDelayMs(int retry, std::optional<int> status,
                                         const std::optional<std::string>& reason,
                                         const std::optional<std::string>& retryAfter,
                                         double random, double nowMs);

// The wait a Retry-After value asks for: delay-seconds or an IMF-fixdate;
// a date in the past gives 0. None when the value is unusable.
std::optional<double> retryAfterMs(const std::optional<std::string>& value, double nowMs);

// The "reason" of the first entry of a Google error body's "error.errors".
std::optional<std::string> errorReason(std::string_view body);

// "tv0" + the base32hex (lower case) of the task id's bytes; none when empty
// or when the result would not be a valid event id.
std::optional<std::string> eventId(std::string_view taskId);

// 5 to 1024 characters, all of them in 0-9 a-v.
bool validEventId(const nlohmann::json* value);

}  // namespace GoogleMirror

}  // namespace tovren::google

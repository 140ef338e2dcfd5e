#pragma once
// The JSON forms of the weather values. Writers leave optional keys out,
// except the forecast numbers of a day or an hour, which are written as null
// when absent; a number that is not finite fails the write. Readers ignore
// unknown keys, accept an optional key missing or null, and fail on a missing
// required key, a value of the wrong type or an unknown enumeration text.
#include <stdexcept>

#include <nlohmann/json_fwd.hpp>

#include "weather/core/SkyValues.h"

namespace tovren {

using Json = nlohmann::json;

// A value that cannot be written (a number that is not finite).
struct SkyEncodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A document that does not read as the value; the message names the key.
struct SkyDecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

namespace SkyJson {

Json write(const SkyPlace& value);
Json write(const SkyDay& value);
Json write(const SkyHour& value);
Json write(const SkyAttribution& value);
Json write(const SkyWeather& value);
Json write(const SkyStoredWeather& value);      // flat: the forecast's keys and forMacDate
Json write(const SkyStoredAttribution& value);  // flat: the attribution's keys and fetchedAt
Json write(const SkyRetryAfter& value);
Json write(const SkyState& value);
Json write(const SkyCandidate& value);

SkyPlace readPlace(const Json& json);
SkyDay readDay(const Json& json);
SkyHour readHour(const Json& json);
SkyAttribution readAttribution(const Json& json);
SkyWeather readWeather(const Json& json);
SkyStoredWeather readStoredWeather(const Json& json);
SkyStoredAttribution readStoredAttribution(const Json& json);
SkyRetryAfter readRetryAfter(const Json& json);
SkyState readState(const Json& json);
SkyCandidate readCandidate(const Json& json);

// The address written as the url of the plain Open-Meteo attribution.
inline constexpr const char* openMeteoHome = "https://open-meteo.com/";

}  // namespace SkyJson
}  // namespace tovren

#pragma once
// The weather document, sky.json: the chosen place, the revision and place
// generation counters, the travel answer, the last forecast, the back-off
// marker, the last attribution and the recent fetches. Written compact with
// sorted keys and "/" as "\/".
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "weather/core/SkyValues.h"

namespace tovren {

class SkyDataStore;

struct SkyFile {
    static constexpr std::int64_t currentSchema = 1;

    std::int64_t schema = currentSchema;
    std::int64_t rev = 0;
    std::int64_t placeGen = 0;
    std::optional<SkyPlace> place;
    std::optional<std::string> travelAnsweredFor;
    std::optional<SkyStoredWeather> weather;
    std::optional<SkyRetryAfter> retryAfter;
    std::optional<SkyStoredAttribution> attribution;
    std::vector<std::string> calls;  // instants of recent forecast fetches, oldest first

    bool operator==(const SkyFile&) const = default;
};

namespace SkyFileCodec {
// The document's bytes. Throws SkyEncodeError when a number is not finite.
std::string encode(const SkyFile& file);
// The stored document. A missing or unreadable store gives a fresh document
// and writes nothing; bytes that are not a schema-1 document are kept as the
// backup and replaced by a fresh document. Never throws.
SkyFile load(SkyDataStore& store);
}  // namespace SkyFileCodec

}  // namespace tovren

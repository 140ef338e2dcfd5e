#pragma once
// The weather subsystem's values: the chosen place, the daily and hourly
// forecast, the service's attribution, the forecast record as kept and
// shown, the back-off marker, the state reply of the page, the place
// candidate and the page-facing error codes. Plain values compared field by
// field; their JSON forms are in SkyJson.h.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovren {

enum class SkyPlaceSource { device, typed };

struct SkyPlace {
    std::string name;
    std::optional<std::string> region;
    double lat = 0;
    double lon = 0;
    std::string timeZone;
    SkyPlaceSource source = SkyPlaceSource::typed;
    std::string setAt;          // when the candidate was made
    std::string setInTimeZone;  // the machine's zone at that moment

    // The forecast cache key: both coordinates rounded to two decimals.
    std::string key() const;
    bool operator==(const SkyPlace&) const = default;
};

struct SkyDay {
    std::string date;  // calendar day, yyyy-MM-dd
    std::string condition;
    std::optional<double> highC;
    std::optional<double> precipChance;  // 0 to 1
    std::optional<double> maxGustKmh;
    bool operator==(const SkyDay&) const = default;
};

struct SkyHour {
    std::string at;  // instant
    std::string condition;
    std::optional<double> tempC;
    std::optional<double> precipChance;
    bool operator==(const SkyHour&) const = default;
};

// The attribution shown with the data. The full kind names the service and
// carries its marks (PNG data URLs) and legal page; the plain Open-Meteo kind
// carries nothing and is only ever read from an older document.
struct SkyAttribution {
    enum class Kind { weatherkit, openMeteo };
    Kind kind = Kind::weatherkit;
    std::string serviceName;
    std::string markLight;
    std::string markDark;
    std::string legalURL;

    static SkyAttribution service(std::string serviceName, std::string markLight,
                                  std::string markDark, std::string legalURL);
    static SkyAttribution openMeteo();
    std::optional<std::string> legalPage() const;
    bool operator==(const SkyAttribution&) const = default;
};

enum class SkyWeatherSource { weatherkit, openMeteo };

struct SkyWeather {
    SkyWeatherSource source = SkyWeatherSource::weatherkit;
    std::int64_t placeGen = 0;
    std::string placeKey;
    std::string fetchedAt;
    bool stale = false;
    std::vector<SkyDay> days;
    std::vector<SkyHour> hours;
    SkyAttribution attribution;
    bool operator==(const SkyWeather&) const = default;
};

struct SkyStoredWeather {
    SkyWeather weather;
    std::string forMacDate;  // the machine-local day the record was fetched for
    bool operator==(const SkyStoredWeather&) const = default;
};

struct SkyStoredAttribution {
    SkyAttribution attribution;
    std::string fetchedAt;
    bool operator==(const SkyStoredAttribution&) const = default;
};

struct SkyRetryAfter {
    std::int64_t placeGen = 0;
    std::string at;  // no fetch before this instant
    bool operator==(const SkyRetryAfter&) const = default;
};

enum class SkyWeatherErrorKind { authorization, offline, quota, server };
enum class SkyWeatherAvailability { weatherkit, none };
enum class SkyPermission { granted, denied, restricted, servicesOff, notAsked };

struct SkyState {
    std::int64_t v = 1;
    std::int64_t rev = 0;
    std::int64_t placeGen = 0;
    std::optional<SkyPlace> place;
    SkyPermission permission = SkyPermission::notAsked;
    std::string macTimeZone;
    std::string temperatureUnit = "C";
    SkyWeatherAvailability weather = SkyWeatherAvailability::none;
    std::optional<SkyWeatherErrorKind> weatherError;
    std::optional<std::string> travelAnsweredFor;
    bool operator==(const SkyState&) const = default;
};

struct SkyCandidate {
    std::string token;
    SkyPlace place;
    bool operator==(const SkyCandidate&) const = default;
};

enum class SkyErrorCode {
    invalid,
    staleRev,
    denied,
    restricted,
    servicesOff,
    timeout,
    cancelled,
    offline,
    notFound,
    rateLimited,
    noPlace,
    unavailable,
};

// The text values of the enumerations, and the enumerations made from them
// (nothing for an unknown text).
std::string_view skyText(SkyPlaceSource value);
std::string_view skyText(SkyWeatherSource value);
std::string_view skyText(SkyWeatherErrorKind value);
std::string_view skyText(SkyWeatherAvailability value);
std::string_view skyText(SkyPermission value);
std::string_view skyText(SkyErrorCode value);
std::optional<SkyPlaceSource> skyPlaceSource(std::string_view text);
std::optional<SkyWeatherSource> skyWeatherSource(std::string_view text);
std::optional<SkyWeatherErrorKind> skyWeatherErrorKind(std::string_view text);
std::optional<SkyWeatherAvailability> skyWeatherAvailability(std::string_view text);
std::optional<SkyPermission> skyPermission(std::string_view text);
std::optional<SkyErrorCode> skyErrorCode(std::string_view text);

}  // namespace tovren

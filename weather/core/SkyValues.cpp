/*
 * Maps the weather enumerations to their text forms and back, and builds the few derived values of
 * places and attributions. Each enumeration has one table of pairs that serves both directions:
 * skyText scans it by value, and the reading functions scan it by text. A text written by one side
 * is therefore read back by the other as the same value. The tables are constant, so these
 * functions share no changing state.
 */
#include "weather/core/SkyValues.h"

#include <array>
#include <utility>

#include "weather/core/SkyHelpers.h"

namespace tovren {
namespace {

// Compares the whole text exactly, letter case included: "typed" is found, "Typed" gives nothing.
// The first matching row wins, so a text must occur only once in a table.
template <typename E, std::size_t N>
std::optional<E> lookup(const std::array<std::pair<E, std::string_view>, N>& table,
                        std::string_view text) {
    for (const auto& [value, name] : table) {
        if (name == text) return value;
    }
    return std::nullopt;
}

// A value without a row gives an empty view rather than an error, so a new enumerator needs its
// row too. The views point at string literals and stay valid after the call.
template <typename E, std::size_t N>
std::string_view name(const std::array<std::pair<E, std::string_view>, N>& table, E value) {
    for (const auto& [candidate, text] : table) {
        if (candidate == value) return text;
    }
    return {};
}

// The row count is part of the type and must grow with the rows. A count that is too large would
// compile and add rows of the zero enumerator with an empty text, and lookup would then accept "".
constexpr std::array<std::pair<SkyPlaceSource, std::string_view>, 2> kPlaceSources{{
    {SkyPlaceSource::device, "device"},
    {SkyPlaceSource::typed, "typed"},
}};
// The text has a hyphen where the enumerator has a capital, so neither can be derived from the
// other.
constexpr std::array<std::pair<SkyWeatherSource, std::string_view>, 2> kWeatherSources{{
    {SkyWeatherSource::weatherkit, "weatherkit"},
    {SkyWeatherSource::openMeteo, "open-meteo"},
}};
constexpr std::array<std::pair<SkyWeatherErrorKind, std::string_view>, 4> kErrorKinds{{
    {SkyWeatherErrorKind::authorization, "authorization"},
    {SkyWeatherErrorKind::offline, "offline"},
    {SkyWeatherErrorKind::quota, "quota"},
    {SkyWeatherErrorKind::server, "server"},
}};
// "weatherkit" is also a text of kWeatherSources; separate tables let each function return its own
// enumeration.
constexpr std::array<std::pair<SkyWeatherAvailability, std::string_view>, 2> kAvailability{{
    {SkyWeatherAvailability::weatherkit, "weatherkit"},
    {SkyWeatherAvailability::none, "none"},
}};
constexpr std::array<std::pair<SkyPermission, std::string_view>, 5> kPermissions{{
    {SkyPermission::granted, "granted"},
    {SkyPermission::denied, "denied"},
    {SkyPermission::restricted, "restricted"},
    {SkyPermission::servicesOff, "services-off"},
    {SkyPermission::notAsked, "not-asked"},
}};
// Several texts, such as "denied" and "services-off", also stand in kPermissions, and "offline" in
// kErrorKinds. The tables are not linked, so changing a text here leaves the other as it was.
constexpr std::array<std::pair<SkyErrorCode, std::string_view>, 12> kErrorCodes{{
    {SkyErrorCode::invalid, "invalid"},
    {SkyErrorCode::staleRev, "stale-rev"},
    {SkyErrorCode::denied, "denied"},
    {SkyErrorCode::restricted, "restricted"},
    {SkyErrorCode::servicesOff, "services-off"},
    {SkyErrorCode::timeout, "timeout"},
    {SkyErrorCode::cancelled, "cancelled"},
    {SkyErrorCode::offline, "offline"},
    {SkyErrorCode::notFound, "not-found"},
    {SkyErrorCode::rateLimited, "rate-limited"},
    {SkyErrorCode::noPlace, "no-place"},
    {SkyErrorCode::unavailable, "unavailable"},
}};

}  // namespace

std::string SkyPlace::key() const { return SkyRound::placeKey(lat, lon); }

SkyAttribution SkyAttribution::service(std::string serviceName, std::string markLight,
                                       std::string markDark, std::string legalURL) {
    // The values are matched to the fields by position. The four strings have one type, so
    // reordering the fields in the struct would still compile and mix them up.
    return {Kind::weatherkit, std::move(serviceName), std::move(markLight), std::move(markDark),
            std::move(legalURL)};
}

SkyAttribution SkyAttribution::openMeteo() { return {Kind::openMeteo, {}, {}, {}, {}}; }

std::optional<std::string> SkyAttribution::legalPage() const {
    // The kind decides, not the text: a weatherkit attribution with an empty legalURL returns an
    // empty string, not nothing.
    if (kind != Kind::weatherkit) return std::nullopt;
    return legalURL;
}

std::string_view skyText(SkyPlaceSource value) { return name(kPlaceSources, value); }
std::string_view skyText(SkyWeatherSource value) { return name(kWeatherSources, value); }
std::string_view skyText(SkyWeatherErrorKind value) { return name(kErrorKinds, value); }
std::string_view skyText(SkyWeatherAvailability value) { return name(kAvailability, value); }
std::string_view skyText(SkyPermission value) { return name(kPermissions, value); }
std::string_view skyText(SkyErrorCode value) { return name(kErrorCodes, value); }

std::optional<SkyPlaceSource> skyPlaceSource(std::string_view text) {
    return lookup(kPlaceSources, text);
}
std::optional<SkyWeatherSource> skyWeatherSource(std::string_view text) {
    return lookup(kWeatherSources, text);
}
std::optional<SkyWeatherErrorKind> skyWeatherErrorKind(std::string_view text) {
    return lookup(kErrorKinds, text);
}
std::optional<SkyWeatherAvailability> skyWeatherAvailability(std::string_view text) {
    return lookup(kAvailability, text);
}
std::optional<SkyPermission> skyPermission(std::string_view text) {
    return lookup(kPermissions, text);
}
std::optional<SkyErrorCode> skyErrorCode(std::string_view text) {
    return lookup(kErrorCodes, text);
}

}  // namespace tovren

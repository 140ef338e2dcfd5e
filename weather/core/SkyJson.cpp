/*
 * Converts the weather values to and from JSON, with a writer and a reader for each type. Readers
 * pull fields through small typed getters that throw SkyDecodeError naming the key, so a value is
 * returned complete or not at all. Larger values are composed from smaller ones: a state can
 * contain a place, and a forecast contains its days, hours and attribution. Keys that a reader
 * does not ask for are ignored, and dates and times pass through as text without being parsed.
 */
#include "weather/core/SkyJson.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "support/Json.h"

namespace tovren::SkyJson {
namespace {

// JSON has no NaN or infinity, so such a value stops the write instead of producing a document
// that would not read back.
Json number(double value) {
    if (!std::isfinite(value)) throw SkyEncodeError("number is not finite");
    return Json(value);
}

Json optionalNumber(const std::optional<double>& value) {
    return value ? number(*value) : Json(nullptr);
}

// Never returning lets the getters dereference their value right after the check. With the default
// text, a bad latitude reads "lat: missing or wrong type".
[[noreturn]] void fail(std::string_view key, std::string_view what = "missing or wrong type") {
    throw SkyDecodeError(std::string(key) + ": " + std::string(what));
}

// Readers run this before any lookup, so an array or a bare number fails as a whole rather than by
// its first key.
const Json& object(const Json& json) {
    if (!json.is_object()) throw SkyDecodeError("not an object");
    return json;
}

std::string text(const Json& json, std::string_view key) {
    const Json* value = json::member(json, key);
    if (!value) fail(key);
    auto result = json::asString(*value);
    if (!result) fail(key);
    return *result;
}

// Missing and null both mean absent, but a value of the wrong type still throws, so damage is not
// mistaken for an empty field.
std::optional<std::string> optionalText(const Json& json, std::string_view key) {
    const Json* value = json::member(json, key);
    if (!value || value->is_null()) return std::nullopt;
    auto result = json::asString(*value);
    if (!result) fail(key);
    return result;
}

double real(const Json& json, std::string_view key) {
    const Json* value = json::member(json, key);
    if (!value) fail(key);
    auto result = json::asNumber(*value);
    if (!result) fail(key);
    return *result;
}

std::optional<double> optionalReal(const Json& json, std::string_view key) {
    const Json* value = json::member(json, key);
    if (!value || value->is_null()) return std::nullopt;
    auto result = json::asNumber(*value);
    if (!result) fail(key);
    return result;
}

std::int64_t integer(const Json& json, std::string_view key) {
    const Json* value = json::member(json, key);
    if (!value) fail(key);
    auto result = json::asInt64(*value);
    if (!result) fail(key);
    return *result;
}

bool flag(const Json& json, std::string_view key) {
    const Json* value = json::member(json, key);
    if (!value) fail(key);
    auto result = json::asBool(*value);
    if (!result) fail(key);
    return *result;
}

// Reads the name as text, then lets parse map it to the enum. A name that parse does not know
// throws, for example "source: unknown value", so no default is substituted.
template <typename E>
E enumeration(const Json& json, std::string_view key, std::optional<E> (*parse)(std::string_view)) {
    auto value = parse(text(json, key));
    if (!value) fail(key, "unknown value");
    return *value;
}

// Absence skips the parse, but a name that is present must be known; an unknown one throws rather
// than turning into absent.
template <typename E>
std::optional<E> optionalEnumeration(const Json& json, std::string_view key,
                                     std::optional<E> (*parse)(std::string_view)) {
    auto raw = optionalText(json, key);
    if (!raw) return std::nullopt;
    auto value = parse(*raw);
    if (!value) fail(key, "unknown value");
    return value;
}

const Json& nested(const Json& json, std::string_view key) {
    const Json* value = json::member(json, key);
    if (!value || !value->is_object()) fail(key);
    return *value;
}

const Json& list(const Json& json, std::string_view key) {
    const Json* value = json::member(json, key);
    if (!value || !value->is_array()) fail(key);
    return *value;
}

// Fills an object the caller owns, so the plain and the stored forecast share these keys and the
// stored one can add its own beside them. Days and hours keep their order.
void writeWeatherInto(Json& out, const SkyWeather& value) {
    out["source"] = skyText(value.source);
    out["placeGen"] = value.placeGen;
    out["placeKey"] = value.placeKey;
    out["fetchedAt"] = value.fetchedAt;
    out["stale"] = value.stale;
    Json days = Json::array();
    for (const auto& day : value.days) days.push_back(write(day));
    out["days"] = std::move(days);
    Json hours = Json::array();
    for (const auto& hour : value.hours) hours.push_back(write(hour));
    out["hours"] = std::move(hours);
    out["attribution"] = write(value.attribution);
}

}  // namespace

Json write(const SkyPlace& value) {
    Json out = Json::object();
    out["name"] = value.name;
    if (value.region) out["region"] = *value.region;
    out["lat"] = number(value.lat);
    out["lon"] = number(value.lon);
    out["timeZone"] = value.timeZone;
    out["source"] = skyText(value.source);
    out["setAt"] = value.setAt;
    out["setInTimeZone"] = value.setInTimeZone;
    return out;
}

Json write(const SkyDay& value) {
    // Unknown figures are written as null, so each day has the same five keys. Each pair starts
    // with a string, which makes the library build an object instead of an array.
    return Json{{"date", value.date},
                {"condition", value.condition},
                {"highC", optionalNumber(value.highC)},
                {"precipChance", optionalNumber(value.precipChance)},
                {"maxGustKmh", optionalNumber(value.maxGustKmh)}};
}

Json write(const SkyHour& value) {
    return Json{{"at", value.at},
                {"condition", value.condition},
                {"tempC", optionalNumber(value.tempC)},
                {"precipChance", optionalNumber(value.precipChance)}};
}

Json write(const SkyAttribution& value) {
    // Open-Meteo is written with a fixed link; the service fields are not written for it.
    if (value.kind == SkyAttribution::Kind::openMeteo) {
        return Json{{"kind", "open-meteo"}, {"url", openMeteoHome}};
    }
    return Json{{"kind", "weatherkit"},
                {"serviceName", value.serviceName},
                {"markLight", value.markLight},
                {"markDark", value.markDark},
                {"legalURL", value.legalURL}};
}

Json write(const SkyWeather& value) {
    Json out = Json::object();
    writeWeatherInto(out, value);
    return out;
}

Json write(const SkyStoredWeather& value) {
    Json out = Json::object();
    // forMacDate sits at the same level as the forecast keys, so readWeather can read a stored
    // forecast directly.
    writeWeatherInto(out, value.weather);
    out["forMacDate"] = value.forMacDate;
    return out;
}

Json write(const SkyStoredAttribution& value) {
    // fetchedAt joins the attribution's own keys; readAttribution ignores it and
    // readStoredAttribution picks it up.
    Json out = write(value.attribution);
    out["fetchedAt"] = value.fetchedAt;
    return out;
}

Json write(const SkyRetryAfter& value) {
    return Json{{"placeGen", value.placeGen}, {"at", value.at}};
}

// place, weatherError and travelAnsweredFor appear only when set; the other keys are written every
// time, and readState requires them.
Json write(const SkyState& value) {
    Json out = Json::object();
    out["v"] = value.v;
    out["rev"] = value.rev;
    out["placeGen"] = value.placeGen;
    if (value.place) out["place"] = write(*value.place);
    out["permission"] = skyText(value.permission);
    out["macTimeZone"] = value.macTimeZone;
    out["temperatureUnit"] = value.temperatureUnit;
    out["weather"] = skyText(value.weather);
    if (value.weatherError) out["weatherError"] = skyText(*value.weatherError);
    if (value.travelAnsweredFor) out["travelAnsweredFor"] = *value.travelAnsweredFor;
    return out;
}

Json write(const SkyCandidate& value) {
    return Json{{"token", value.token}, {"place", write(value.place)}};
}

SkyPlace readPlace(const Json& json) {
    object(json);
    SkyPlace place;
    place.name = text(json, "name");
    place.region = optionalText(json, "region");
    place.lat = real(json, "lat");
    place.lon = real(json, "lon");
    place.timeZone = text(json, "timeZone");
    place.source = enumeration(json, "source", skyPlaceSource);
    place.setAt = text(json, "setAt");
    place.setInTimeZone = text(json, "setInTimeZone");
    return place;
}

SkyDay readDay(const Json& json) {
    object(json);
    // The values are positional: their order must match the fields of SkyDay, and swapping two
    // figures would still compile.
    return {text(json, "date"), text(json, "condition"), optionalReal(json, "highC"),
            optionalReal(json, "precipChance"), optionalReal(json, "maxGustKmh")};
}

SkyHour readHour(const Json& json) {
    object(json);
    return {text(json, "at"), text(json, "condition"), optionalReal(json, "tempC"),
            optionalReal(json, "precipChance")};
}

SkyAttribution readAttribution(const Json& json) {
    object(json);
    const std::string kind = text(json, "kind");
    // The stored url is not read back, since openMeteo() takes nothing from the JSON. A kind other
    // than the two known ones throws.
    if (kind == "open-meteo") return SkyAttribution::openMeteo();
    if (kind != "weatherkit") fail("kind", "unknown attribution");
    return SkyAttribution::service(text(json, "serviceName"), text(json, "markLight"),
                                   text(json, "markDark"), text(json, "legalURL"));
}

SkyWeather readWeather(const Json& json) {
    object(json);
    SkyWeather weather;
    weather.source = enumeration(json, "source", skyWeatherSource);
    weather.placeGen = integer(json, "placeGen");
    weather.placeKey = text(json, "placeKey");
    weather.fetchedAt = text(json, "fetchedAt");
    weather.stale = flag(json, "stale");
    // One bad day or hour fails the whole forecast; an empty list is accepted.
    for (const auto& day : list(json, "days")) weather.days.push_back(readDay(day));
    for (const auto& hour : list(json, "hours")) weather.hours.push_back(readHour(hour));
    weather.attribution = readAttribution(nested(json, "attribution"));
    return weather;
}

SkyStoredWeather readStoredWeather(const Json& json) {
    // Braced initializers run left to right, so readWeather's object check comes before the lookup
    // of forMacDate.
    return {readWeather(json), text(json, "forMacDate")};
}

SkyStoredAttribution readStoredAttribution(const Json& json) {
    return {readAttribution(json), text(json, "fetchedAt")};
}

SkyRetryAfter readRetryAfter(const Json& json) {
    object(json);
    return {integer(json, "placeGen"), text(json, "at")};
}

SkyState readState(const Json& json) {
    object(json);
    SkyState state;
    state.v = integer(json, "v");
    state.rev = integer(json, "rev");
    state.placeGen = integer(json, "placeGen");
    // Null counts as no place, but a place that is present must decode fully or the state is
    // refused.
    if (const Json* place = json::member(json, "place"); place && !place->is_null()) {
        state.place = readPlace(*place);
    }
    state.permission = enumeration(json, "permission", skyPermission);
    state.macTimeZone = text(json, "macTimeZone");
    state.temperatureUnit = text(json, "temperatureUnit");
    state.weather = enumeration(json, "weather", skyWeatherAvailability);
    state.weatherError = optionalEnumeration(json, "weatherError", skyWeatherErrorKind);
    state.travelAnsweredFor = optionalText(json, "travelAnsweredFor");
    return state;
}

SkyCandidate readCandidate(const Json& json) {
    object(json);
    // Unlike in a state, the place is required here: nested throws when it is missing or null.
    return {text(json, "token"), readPlace(nested(json, "place"))};
}

}  // namespace tovren::SkyJson

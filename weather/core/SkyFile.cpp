/*
 * Turns the weather document into JSON bytes and back, and recovers when the stored bytes cannot
 * be used. Encoding builds a JSON object and renders it compactly; loading runs the other way,
 * through a schema check and then a field-by-field decode. A decode error in one field discards
 * the whole document, so a caller gets either everything that was stored or a fresh start.
 */
#include "weather/core/SkyFile.h"

#include <nlohmann/json.hpp>

#include "weather/core/SkyJson.h"
#include "weather/core/SkyStore.h"
#include "support/Json.h"

namespace tovren::SkyFileCodec {
namespace {

// Absent optionals leave their key out, while the schema, the counters and calls are written every
// time because fromJson requires them.
Json toJson(const SkyFile& file) {
    Json out = Json::object();
    out["schema"] = file.schema;
    out["rev"] = file.rev;
    out["placeGen"] = file.placeGen;
    if (file.place) out["place"] = SkyJson::write(*file.place);
    if (file.travelAnsweredFor) out["travelAnsweredFor"] = *file.travelAnsweredFor;
    if (file.weather) out["weather"] = SkyJson::write(*file.weather);
    if (file.retryAfter) out["retryAfter"] = SkyJson::write(*file.retryAfter);
    if (file.attribution) out["attribution"] = SkyJson::write(*file.attribution);
    out["calls"] = file.calls;
    return out;
}

// A schema-1 document; throws SkyDecodeError otherwise.
SkyFile fromJson(const Json& json) {
    // Optional fields go through here: a JSON null counts the same as a missing key, so neither is
    // an error.
    const auto member = [&json](const char* key) -> const Json* {
        const Json* value = json::member(json, key);
        return value && !value->is_null() ? value : nullptr;
    };
    // Required numbers have no default; falling back to 0 would silently rewind rev or placeGen.
    const auto integer = [&json](const char* key) {
        const Json* value = json::member(json, key);
        auto result = value ? json::asInt64(*value) : std::nullopt;
        if (!result) throw SkyDecodeError(std::string(key) + ": missing or wrong type");
        return *result;
    };
    SkyFile file;
    file.schema = integer("schema");
    file.rev = integer("rev");
    file.placeGen = integer("placeGen");
    if (const Json* place = member("place")) file.place = SkyJson::readPlace(*place);
    if (const Json* travel = member("travelAnsweredFor")) {
        auto text = json::asString(*travel);
        if (!text) throw SkyDecodeError("travelAnsweredFor: wrong type");
        file.travelAnsweredFor = *text;
    }
    if (const Json* weather = member("weather")) {
        file.weather = SkyJson::readStoredWeather(*weather);
    }
    if (const Json* retry = member("retryAfter")) file.retryAfter = SkyJson::readRetryAfter(*retry);
    if (const Json* attribution = member("attribution")) {
        file.attribution = SkyJson::readStoredAttribution(*attribution);
    }
    const Json* calls = json::member(json, "calls");
    if (!calls || !calls->is_array()) throw SkyDecodeError("calls: missing or wrong type");
    // One entry that is not a string rejects the whole document. The array order is kept, so the
    // oldest fetch stays first.
    for (const Json& call : *calls) {
        auto text = json::asString(call);
        if (!text) throw SkyDecodeError("calls: wrong type");
        file.calls.push_back(*text);
    }
    return file;
}

std::optional<SkyFile> read(std::string_view bytes) {
    const auto json = json::parseObject(bytes);
    if (!json) return std::nullopt;
    const Json* schema = json::member(*json, "schema");
    // An empty result from asInt64 also compares unequal to 1, so a schema of the wrong type is
    // refused just like a foreign number.
    if (!schema || json::asInt64(*schema) != SkyFile::currentSchema) return std::nullopt;
    try {
        return fromJson(*json);
    } catch (const SkyDecodeError&) {
        return std::nullopt;
    }
}

}  // namespace

std::string encode(const SkyFile& file) {
    auto bytes = json::compact(toJson(file));
    if (!bytes) throw SkyEncodeError("the weather document cannot be written");
    return *bytes;
}

SkyFile load(SkyDataStore& store) {
    const auto bytes = store.load();
    if (!bytes) return SkyFile();
    if (auto file = read(*bytes)) return *file;
    // A damaged or foreign document: keep its bytes aside, start afresh.
    try {
        store.backup(*bytes);
    } catch (...) {
    }
    try {
        store.save(encode(SkyFile()));
    } catch (...) {
    }
    return SkyFile();
}

}  // namespace tovren::SkyFileCodec

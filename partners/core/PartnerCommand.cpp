/*
 * Turns an untyped page message into one typed command or throws `invalid`. The version, the
 * operation name and the exact key set are checked first, and the later field reads rely on those
 * keys being present.
 */
#include "partners/core/PartnerCommand.h"

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "partners/core/PartnerBridgeError.h"
#include "support/Crypto.h"

namespace tovren {
namespace {

[[noreturn]] void invalid() { throw PartnerBridgeError(PartnerBridgeError::Code::invalid); }

// The transparent comparator allows lookups by other string types without building a key.
const std::map<std::string, std::set<std::string>, std::less<>>& keySets() {
    static const std::map<std::string, std::set<std::string>, std::less<>> sets = {
        {"get", {"v", "op"}},
        {"set", {"v", "op", "value"}},
        {"delete", {"v", "op"}},
        {"ready", {"v", "op", "subscriber"}},
        {"next", {"v", "op", "subscriber"}},
        {"ack", {"v", "op", "subscriber", "id"}},
        {"unready", {"v", "op", "subscriber"}},
    };
    return sets;
}

std::string uuidField(const Json& body, const char* key) {
    const auto text = json::asString(body.at(key));
    if (!text || !isUuidText(*text)) invalid();
    return *text;  // kept exactly as sent
}

}  // namespace

PartnerCommand PartnerCommand::parse(const Json& body) {
    if (!body.is_object()) invalid();
    const auto v = body.find("v");
    // The comparison is numeric, so 1 and 1.0 pass while 1.5 does not.
    if (v == body.end() || json::asNumber(*v) != 1.0) invalid();
    const auto op = body.find("op");
    if (op == body.end()) invalid();
    const auto name = json::asString(*op);
    if (!name) invalid();
    const auto keys = keySets().find(*name);
    if (keys == keySets().end()) invalid();
    std::set<std::string> present;
    for (const auto& item : body.items()) present.insert(item.key());
    // Equality refuses both missing and surplus keys: `get` with an `extra` key gives three names
    // against two.
    if (present != keys->second) invalid();

    if (*name == "get") return {Get{}};
    if (*name == "delete") return {Delete{}};
    if (*name == "set") {
        const auto value = json::asString(body.at("value"));
        // `size()` counts bytes, so 16384 passes and 16385 is refused.
        if (!value || value->empty() || value->size() > maxValueBytes) invalid();
        return {Set{*value}};
    }
    if (*name == "ack") return {Ack{uuidField(body, "subscriber"), uuidField(body, "id")}};
    std::string subscriber = uuidField(body, "subscriber");
    if (*name == "ready") return {Ready{std::move(subscriber)}};
    if (*name == "next") return {Next{std::move(subscriber)}};
    // The key table admits seven names and six are handled above, which leaves `unready`.
    return {Unready{std::move(subscriber)}};
}

}  // namespace tovren

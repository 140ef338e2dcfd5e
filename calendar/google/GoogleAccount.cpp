/*
 * Converts the signed-in account to the JSON text that is stored and back. Reading is all or
 * nothing: text that does not fit gives no account instead of a partly filled one.
 */
#include "calendar/google/GoogleAccount.h"

#include <nlohmann/json.hpp>

#include "support/Json.h"

namespace tovren::google {

std::string GoogleAccount::toJson() const {
    Json out = {{"access", access}, {"refresh", refresh}, {"expiry", expiry}, {"scope", scope}};
    // The optional fields are left out when unset. For the selection this keeps "never chosen" (no
    // key) apart from "none chosen" (an empty array).
    if (email) out["email"] = *email;
    if (selected) out["selected"] = *selected;
    // dump() throws on invalid UTF-8, which the caller sees as an encoding
    // failure; nothing is stored then.
    return out.dump();
}

std::optional<GoogleAccount> GoogleAccount::fromJson(std::string_view text) {
    const auto parsed = json::parseObject(text);
    if (!parsed) return std::nullopt;
    const Json& object = *parsed;
    GoogleAccount account;
    const Json* access = json::member(object, "access");
    const Json* refresh = json::member(object, "refresh");
    const Json* expiry = json::member(object, "expiry");
    const Json* scope = json::member(object, "scope");
    if (!access || !refresh || !expiry || !scope) return std::nullopt;
    auto accessText = json::asString(*access);
    auto refreshText = json::asString(*refresh);
    auto expiryValue = json::asNumber(*expiry);
    auto scopeText = json::asString(*scope);
    // An empty string is accepted for the tokens and the scope; only the type is checked.
    if (!accessText || !refreshText || !expiryValue || !scopeText) return std::nullopt;
    account.access = std::move(*accessText);
    account.refresh = std::move(*refreshText);
    account.expiry = *expiryValue;
    account.scope = std::move(*scopeText);
    // A null email reads as absent, but one of another type rejects the whole record.
    if (const Json* email = json::member(object, "email"); email && !email->is_null()) {
        auto emailText = json::asString(*email);
        if (!emailText) return std::nullopt;
        account.email = std::move(*emailText);
    }
    if (const Json* selected = json::member(object, "selected"); selected && !selected->is_null()) {
        if (!selected->is_array()) return std::nullopt;
        std::vector<std::string> ids;
        // A single id that is not a string also rejects the record, so a selection is never
        // silently shortened. An empty array passes through the loop and is kept as an empty
        // selection.
        for (const Json& id : *selected) {
            auto idText = json::asString(id);
            if (!idText) return std::nullopt;
            ids.push_back(std::move(*idText));
        }
        account.selected = std::move(ids);
    }
    return account;
}

}  // namespace tovren::google

/*
 * Keeps one partner session string in the Secret Service, under the service name given to the
 * constructor and a fixed account. Reading, storing and removing use the same schema and attribute
 * pair, so they meet the same item. A missing item is a normal result, while library failures
 * surface as PartnerBridgeError. The calls are synchronous and block until the service answers.
 */
#include "app/partners/KeychainPartnerSessionStore.h"

#include <libsecret/secret.h>

#include "partners/PartnerBridgeError.h"

namespace tovren {
namespace {

// Static, so the pointer stays valid for the library. Renaming an attribute here or in the calls
// would leave stored items unfound.
const SecretSchema* schema() {
    // Found by the attributes alone, whatever schema name wrote the item.
    static const SecretSchema value = {"com.quelvarion.TovrenWeb.PartnerSession",
                                       SECRET_SCHEMA_DONT_MATCH_NAME,
                                       {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
    return &value;
}

// Only the kind of failure is reported: the library's text is not needed and
// never reaches a log.
[[noreturn]] void unavailable(GError* error) {
    // Accepts null, for failures that come without a library error.
    if (error) g_error_free(error);
    throw PartnerBridgeError(PartnerBridgeError::Code::unavailable);
}

}  // namespace

KeychainPartnerSessionStore::KeychainPartnerSessionStore(std::string service)
    : service_(std::move(service)) {}

// Gives nullopt when there is no item, and throws when the lookup fails or the stored bytes are
// not valid text.
std::optional<std::string> KeychainPartnerSessionStore::get() {
    GError* error = nullptr;
    SecretValue* secret = secret_password_lookup_binary_sync(
        schema(), nullptr, &error, "service", service_.c_str(), "account", account, nullptr);
    if (error) unavailable(error);
    if (!secret) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(secret, &length);
    // The length is passed because the bytes are counted, not ended by a zero. This check also
    // rejects a zero byte inside them.
    const bool text = bytes && g_utf8_validate_len(bytes, length, nullptr);
    // Copied before the unref, since bytes belongs to secret.
    std::string value = text ? std::string(bytes, length) : std::string();
    secret_value_unref(secret);
    if (!text) unavailable(nullptr);
    return value;
}

// Storing under the same attributes replaces the earlier session, so no second item appears.
void KeychainPartnerSessionStore::set(const std::string& value) {
    SecretValue* secret =
        secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    GError* error = nullptr;
    const gboolean stored = secret_password_store_binary_sync(
        schema(), SECRET_COLLECTION_DEFAULT, "Tovren partner session", secret, nullptr, &error,
        "service", service_.c_str(), "account", account, nullptr);
    // Released before the check, because unavailable throws and nothing after it would run.
    secret_value_unref(secret);
    if (error || !stored) unavailable(error);
}

void KeychainPartnerSessionStore::remove() {
    GError* error = nullptr;
    // FALSE without an error: there was no item, which is success.
    secret_password_clear_sync(schema(), nullptr, &error, "service", service_.c_str(), "account",
                               account, nullptr);
    if (error) unavailable(error);
}

}  // namespace tovren

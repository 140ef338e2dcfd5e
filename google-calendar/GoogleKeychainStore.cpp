#include "google-calendar/GoogleKeychainStore.h"

#include <libsecret/secret.h>

#include "google-calendar/GoogleError.h"

namespace tovren::google {
namespace {

const SecretSchema* schema() {
    static const SecretSchema value = {
        "app.tovren.google.Account",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
    };
    return &value;
}

// Drops the GError: its message may name the item, never a secret, but the
// connector reports store failures only as `keychain`.
[[noreturn]] void fail(GError* error) {
    if (error) g_error_free(error);
    throw GoogleError(GoogleError::Kind::keychain);
}

}  // namespace

std::optional<GoogleAccount> GoogleKeychainStore::read() {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service,
                                                "account", account_.c_str(), nullptr);
    if (error) fail(error);
    if (!secret) return std::nullopt;
    std::optional<GoogleAccount> account = GoogleAccount::fromJson(secret);
    secret_password_free(secret);
    // An item that does not decode reads as no account; it stays until the
    // next write or delete.
    return account;
}

void GoogleKeychainStore::write(const GoogleAccount& account) {
    const std::string data = account.toJson();
    GError* error = nullptr;
    // Storing with the same attributes replaces the earlier item.
    const gboolean stored = secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, "Tovren Google account", data.c_str(), nullptr, &error,
        "service", service, "account", account_.c_str(), nullptr);
    if (error || !stored) fail(error);
}

void GoogleKeychainStore::remove() {
    GError* error = nullptr;
    // FALSE without an error means there was nothing to remove.
    secret_password_clear_sync(schema(), nullptr, &error, "service", service, "account",
                               account_.c_str(), nullptr);
    if (error) fail(error);
}

}  // namespace tovren::google

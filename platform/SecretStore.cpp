#include "platform/SecretStore.h"

#include <algorithm>

#include <libsecret/secret.h>

namespace tovren::secrets {
namespace {

const SecretSchema* schema() {
    // Items are found by their attributes alone (DONT_MATCH_NAME), so an
    // item keeps matching whatever schema name wrote it.
    static const SecretSchema value = {"app.tovren.Secret",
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

[[noreturn]] void fail(GError* error) {
    // The message may name the bus or the collection; it is not passed on.
    if (error) g_error_free(error);
    throw SecretStoreError();
}

}  // namespace

std::optional<std::string> lookup(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    SecretValue* secret = secret_password_lookup_binary_sync(
        schema(), nullptr, &error, "service", service.c_str(), "account", account.c_str(), nullptr);
    if (error) fail(error);
    if (!secret) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(secret, &length);
    std::string value = bytes ? std::string(bytes, length) : std::string();
    secret_value_unref(secret);  // the library keeps its copy in memory it wipes
    return value;
}

void store(const std::string& service, const std::string& account, const std::string& label,
           std::string_view secretBytes) {
    SecretValue* secret =
        secret_value_new(secretBytes.data(), static_cast<gssize>(secretBytes.size()), "text/plain");
    GError* error = nullptr;
    // Storing with the same attributes replaces the item's secret, so a
    // second store never makes a duplicate.
    const gboolean stored = secret_password_store_binary_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret, nullptr, &error, "service",
        service.c_str(), "account", account.c_str(), nullptr);
    secret_value_unref(secret);
    if (error || !stored) fail(error);
}

void clear(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    // FALSE without an error means there was nothing to remove.
    secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                               account.c_str(), nullptr);
    if (error) fail(error);
}

}  // namespace tovren::secrets

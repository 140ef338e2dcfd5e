#include "app/health/HealthKeychain.h"

#include <libsecret/secret.h>

#include "app/health/HealthNativeError.h"

namespace tovren {
namespace {

const SecretSchema* schema() {
    // DONT_MATCH_NAME: the items are found by their attributes alone, so an
    // item keeps matching whatever schema name wrote it.
    static const SecretSchema value = {"app.tovren.health.Token",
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
    // The error text may name the bus or the collection, never a secret, but
    // it is not needed by any caller: only the kind is reported.
    if (error) g_error_free(error);
    throw HealthNativeError(HealthNativeError::Code::keychain);
}

}  // namespace

std::optional<std::string> HealthKeychain::readData(const std::string& account) {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service,
                                                "account", account.c_str(), nullptr);
    if (error) fail(error);
    if (!secret) return std::nullopt;
    std::string data(secret);
    secret_password_free(secret);  // zeroes the library's copy
    return data;
}

void HealthKeychain::writeData(const std::string& account, const std::string& data) {
    // Storing with the same attributes replaces the existing item's secret,
    // so a second write never meets a duplicate item.
    GError* error = nullptr;
    std::string label = std::string("Tovren health: ") + account;
    gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                 data.c_str(), nullptr, &error, "service", service,
                                                 "account", account.c_str(), nullptr);
    if (error || !stored) fail(error);
}

void HealthKeychain::removeData(const std::string& account) {
    GError* error = nullptr;
    // FALSE without an error means there was nothing to remove.
    secret_password_clear_sync(schema(), nullptr, &error, "service", service, "account",
                               account.c_str(), nullptr);
    if (error) fail(error);
}

std::optional<HealthTokens> HealthKeychain::read(const std::string& vendor) {
    auto data = readData(vendor);
    if (!data) return std::nullopt;
    struct Wipe {
        std::string& text;
        ~Wipe() { std::fill(text.begin(), text.end(), '\0'); }
    } wipe{*data};
    return HealthTokens::fromJson(*data);
}

void HealthKeychain::write(const std::string& vendor, const HealthTokens& tokens) {
    std::string data = tokens.toJson();
    try {
        writeData(vendor, data);
    } catch (...) {
        std::fill(data.begin(), data.end(), '\0');
        throw;
    }
    std::fill(data.begin(), data.end(), '\0');
}

void HealthKeychain::remove(const std::string& vendor) { removeData(vendor); }

}  // namespace tovren

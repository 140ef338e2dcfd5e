/*
 * Keeps health tokens as JSON text in the Secret Service. The three Data methods do the access and
 * turn its errors into HealthNativeError(keychain); read, write and remove sit on top of them with
 * the vendor id as the account.
 */
#include "health/HealthKeychain.h"

#include <algorithm>

#include "health/HealthNativeError.h"
#include "platform/SecretStore.h"

namespace tovren {

std::optional<std::string> HealthKeychain::readData(const std::string& account) {
    try {
        return secrets::lookup(service, account);
    } catch (const secrets::SecretStoreError&) {
        throw HealthNativeError(HealthNativeError::Code::keychain);
    }
}

void HealthKeychain::writeData(const std::string& account, const std::string& data) {
    try {
        secrets::store(service, account, std::string("Tovren health: ") + account, data);
    } catch (const secrets::SecretStoreError&) {
        throw HealthNativeError(HealthNativeError::Code::keychain);
    }
}

void HealthKeychain::removeData(const std::string& account) {
    try {
        secrets::clear(service, account);
    } catch (const secrets::SecretStoreError&) {
        throw HealthNativeError(HealthNativeError::Code::keychain);
    }
}

std::optional<HealthTokens> HealthKeychain::read(const std::string& vendor) {
    auto data = readData(vendor);
    if (!data) return std::nullopt;
    // Overwrites the JSON text when read ends, after the result has been built, and also when
    // fromJson throws. It must be declared after data, which it refers to.
    struct Wipe {
        std::string& text;
        ~Wipe() { std::fill(text.begin(), text.end(), '\0'); }
    } wipe{*data};
    return HealthTokens::fromJson(*data);
}

void HealthKeychain::write(const std::string& vendor, const HealthTokens& tokens) {
    std::string data = tokens.toJson();
    // Caught only so that the JSON is overwritten on failure too; the error then goes on
    // unchanged.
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

#include "calendar/google/GoogleKeychainStore.h"

#include <algorithm>

#include "calendar/google/GoogleError.h"
#include "platform/SecretStore.h"

namespace tovren::google {

std::optional<GoogleAccount> GoogleKeychainStore::read() {
    std::optional<std::string> secret;
    try {
        secret = secrets::lookup(service, account_);
    } catch (const secrets::SecretStoreError&) {
        throw GoogleError(GoogleError::Kind::keychain);
    }
    if (!secret) return std::nullopt;
    // An item that does not decode reads as no account; it stays until the
    // next write or delete. The copy of the tokens is wiped once read.
    std::optional<GoogleAccount> account = GoogleAccount::fromJson(*secret);
    std::fill(secret->begin(), secret->end(), '\0');
    return account;
}

void GoogleKeychainStore::write(const GoogleAccount& account) {
    try {
        secrets::store(service, account_, "Tovren Google account", account.toJson());
    } catch (const secrets::SecretStoreError&) {
        throw GoogleError(GoogleError::Kind::keychain);
    }
}

void GoogleKeychainStore::remove() {
    try {
        secrets::clear(service, account_);
    } catch (const secrets::SecretStoreError&) {
        throw GoogleError(GoogleError::Kind::keychain);
    }
}

}  // namespace tovren::google

#include "partners/desktop/KeychainPartnerSessionStore.h"

#include <glib.h>

#include "partners/core/PartnerBridgeError.h"
#include "platform/SecretStore.h"

namespace tovren {
namespace {

// Only the kind of failure is reported.
[[noreturn]] void unavailable() { throw PartnerBridgeError(PartnerBridgeError::Code::unavailable); }

}  // namespace

KeychainPartnerSessionStore::KeychainPartnerSessionStore(std::string service)
    : service_(std::move(service)) {}

std::optional<std::string> KeychainPartnerSessionStore::get() {
    std::optional<std::string> value;
    try {
        value = secrets::lookup(service_, account);
    } catch (const secrets::SecretStoreError&) {
        unavailable();
    }
    // The page stores text: a secret that is not UTF-8 was not written by it.
    if (value && !g_utf8_validate_len(value->data(), value->size(), nullptr)) unavailable();
    return value;
}

void KeychainPartnerSessionStore::set(const std::string& value) {
    try {
        secrets::store(service_, account, "Tovren partner session", value);
    } catch (const secrets::SecretStoreError&) {
        unavailable();
    }
}

void KeychainPartnerSessionStore::remove() {
    try {
        secrets::clear(service_, account);
    } catch (const secrets::SecretStoreError&) {
        unavailable();
    }
}

}  // namespace tovren

#pragma once
// Secrets kept in the desktop's Secret Service (the keyring), one item per
// service and account in the default collection, as a password manager keeps
// generic passwords. Secrets never reach a log line or an error text.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tovren::secrets {

// The Secret Service could not be reached or refused the request. The
// library's own text is dropped: callers report only that the store failed.
struct SecretStoreError : std::runtime_error {
    SecretStoreError() : std::runtime_error("the secret store is unavailable") {}
};

// The item's secret bytes, or nullopt when there is no such item.
std::optional<std::string> lookup(const std::string& service, const std::string& account);

// Creates the item or replaces its secret; `label` is what a keyring manager
// shows for it.
void store(const std::string& service, const std::string& account, const std::string& label,
           std::string_view secret);

// Removes the item; no item is not an error.
void clear(const std::string& service, const std::string& account);

}  // namespace tovren::secrets

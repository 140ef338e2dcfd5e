#pragma once
// The token store of normal runs: items in the Secret Service (libsecret),
// service "app.tovren.health", account the vendor id or "install-id" for the
// installation's identifier. Items go to the default collection; the secret
// is the token JSON or the identifier's text. Stateless: concurrent calls
// rely on the Secret Service's own serialisation.
#include <optional>
#include <string>

#include "health/HealthTokenStore.h"

namespace tovren {

class HealthKeychain final : public HealthTokenStore {
public:
    static constexpr const char* service = "app.tovren.health";
    static constexpr const char* installAccount = "install-id";

    // The secret of the account's item, or nullopt when there is none.
    // Throws HealthNativeError(keychain) on any other outcome.
    std::optional<std::string> readData(const std::string& account);
    // Stores the secret under the account, replacing an existing item's
    // secret in place. Throws HealthNativeError(keychain).
    void writeData(const std::string& account, const std::string& data);
    // Removes the account's item; a missing item succeeds.
    void removeData(const std::string& account);

    std::optional<HealthTokens> read(const std::string& vendor) override;
    void write(const std::string& vendor, const HealthTokens& tokens) override;
    void remove(const std::string& vendor) override;
};

}  // namespace tovren

#pragma once
// The account in the Secret Service (libsecret): one secret item with the
// attributes service "app.tovren.google" and account <name>, in the default
// collection, holding the account's JSON form.
#include <string>

#include "calendar/google/GoogleAccountStore.h"

namespace tovren::google {

class GoogleKeychainStore final : public GoogleAccountStore {
public:
    static constexpr const char* service = "app.tovren.google";

    explicit GoogleKeychainStore(std::string account) : account_(std::move(account)) {}
    const std::string& account() const { return account_; }

    std::optional<GoogleAccount> read() override;
    void write(const GoogleAccount& account) override;
    void remove() override;

private:
    std::string account_;
};

}  // namespace tovren::google

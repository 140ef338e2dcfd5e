#pragma once
// Where the one Google account is kept.
#include <mutex>
#include <optional>

#include "calendar/google/GoogleAccount.h"

namespace tovren::google {

class GoogleAccountStore {
public:
    virtual ~GoogleAccountStore() = default;
    // None when nothing (or nothing readable) is stored; throws GoogleError
    // (keychain) when the store itself fails.
    virtual std::optional<GoogleAccount> read() = 0;
    // Replaces any stored account.
    virtual void write(const GoogleAccount& account) = 0;
    // Removing nothing is not an error.
    virtual void remove() = 0;
};

// The store of isolated test runs: the account lives in memory only.
class MemoryGoogleAccountStore final : public GoogleAccountStore {
public:
    explicit MemoryGoogleAccountStore(std::optional<GoogleAccount> initial = std::nullopt)
        : stored_(std::move(initial)) {}
    std::optional<GoogleAccount> read() override {
        std::lock_guard lock(mutex_);
        return stored_;
    }
    void write(const GoogleAccount& account) override {
        std::lock_guard lock(mutex_);
        stored_ = account;
    }
    void remove() override {
        std::lock_guard lock(mutex_);
        stored_.reset();
    }

private:
    std::mutex mutex_;
    std::optional<GoogleAccount> stored_;
};

}  // namespace tovren::google

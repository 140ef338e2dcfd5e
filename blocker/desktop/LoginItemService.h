#pragma once
// Opening the application at login, as the blocker's settings show it.
#include <memory>
#include <optional>
#include <string>

namespace tovren {

enum class LoginItemStatus { enabled, notRegistered, requiresApproval, notFound };

class LoginItemService {
public:
    virtual ~LoginItemService() = default;
    virtual LoginItemStatus status() const = 0;
    // May throw.
    virtual void registerItem() = 0;
    // May throw.
    virtual void unregisterItem() = 0;
    virtual void openSystemSettingsLoginItems() = 0;
};

// The login item of a test run: in memory, toggled only by its own calls.
class QALoginItem final : public LoginItemService {
public:
    explicit QALoginItem(LoginItemStatus status = LoginItemStatus::notRegistered)
        : status_(status) {}
    LoginItemStatus status() const override { return status_; }
    void registerItem() override { status_ = LoginItemStatus::enabled; }
    void unregisterItem() override { status_ = LoginItemStatus::notRegistered; }
    void openSystemSettingsLoginItems() override {}

private:
    LoginItemStatus status_;
};

// The page's words for a login item.
struct OpenAtLogin {
    // "on", "off", "needs-approval", "unavailable".
    static std::string word(LoginItemStatus status);
    static std::string status(const LoginItemService& service);
    // Registers or unregisters (a failure is dropped) and answers the word
    // of the status that holds afterwards.
    static std::string set(bool on, LoginItemService& service);
};

}  // namespace tovren

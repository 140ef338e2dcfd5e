#pragma once
// Opening Tovren at login through the XDG autostart entry of the
// application. An entry the person switched off in their session settings
// counts as off; switching on writes it afresh.
#include <filesystem>
#include <optional>

#include "blocker/desktop/LoginItemService.h"
#include "platform/LoginItem.h"

namespace tovren {

class AutostartLoginItem final : public LoginItemService {
public:
    // `item`: none when no home folder is known (the status is notFound).
    AutostartLoginItem(std::optional<LoginItem> item, std::filesystem::path executable);

    LoginItemStatus status() const override;
    void registerItem() override;
    void unregisterItem() override;
    // The session's startup-programs tool when one is installed, else the
    // autostart folder in the file manager.
    void openSystemSettingsLoginItems() override;

private:
    std::optional<LoginItem> item_;
    std::filesystem::path executable_;
};

}  // namespace tovren

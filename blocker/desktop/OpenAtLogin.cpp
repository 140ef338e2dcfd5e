/*
 * Translates a login item's state into the page's word and switches the item on or off.
 */
#include "blocker/desktop/LoginItemService.h"

namespace tovren {

std::string OpenAtLogin::word(LoginItemStatus status) {
    switch (status) {
        case LoginItemStatus::enabled:
            return "on";
        case LoginItemStatus::notRegistered:
            return "off";
        case LoginItemStatus::requiresApproval:
            return "needs-approval";
        case LoginItemStatus::notFound:
            break;
    }
    // Reached by notFound and by a value outside the enum.
    return "unavailable";
}

std::string OpenAtLogin::status(const LoginItemService& service) { return word(service.status()); }

std::string OpenAtLogin::set(bool on, LoginItemService& service) {
    try {
        if (on) {
            service.registerItem();
        } else {
            service.unregisterItem();
        }
    } catch (...) {
        // The page learns the outcome from the status read below.
    }
    // Runs after success and failure alike: if registering throws and the item is still
    // notRegistered, the answer is "off".
    return status(service);
}

}  // namespace tovren

#pragma once
// The page bridge with reply "tovrenNotify": the page reads and asks for the
// permission to notify, shows a notification for one of its two rituals
// (planning, shutdown), and takes the ritual route that a click left
// pending. A click on a ritual notification brings the application to the
// front and opens the ritual's view in the page.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "shell/KeepAliveBridges.h"
#include "guards/PageBridgeValidation.h"
#include "guards/PageMessage.h"

namespace tovren {

class BundleInfo;
class Queue;

// The system's notifications, as the bridge uses them.
class RitualNotificationCenter {
public:
    struct Request {
        std::string identifier;  // a new one of the same ritual replaces the old
        std::string title;
        std::string body;
        std::string route;  // carried to the click
        bool operator==(const Request&) const = default;
    };
    virtual ~RitualNotificationCenter() = default;
    // Answers once, on any thread: "default", "granted" or "denied".
    virtual void permission(std::function<void(std::string)> answer) = 0;
    // Asks for permission to show alerts with sound, then answers as above.
    virtual void requestPermission(std::function<void(std::string)> answer) = 0;
    // Hands the notification to the system without waiting for the outcome.
    virtual void add(const Request& request) = 0;
};

class RitualNotificationBridge final
    : public PageMessageHandler,
      public std::enable_shared_from_this<RitualNotificationBridge> {
public:
    // Runs the page's ritual hook with the route; answers true when the page
    // had the hook and took the route.
    using PageHook =
        std::function<void(const std::string& route, std::function<void(bool opened)> done)>;

    RitualNotificationBridge(std::string appURL, std::shared_ptr<RitualNotificationCenter> center,
                             Queue& main, CurrentPageURL currentURL);

    static const std::set<std::string, std::less<>>& routes();
    static const PageBridgeValidation::Allowed& allowed();
    // "tovren.ritual" followed by the route with each "/" written ".".
    static std::string identifier(const std::string& route);
    // The bundle has an identifier and its folder's name ends in ".app".
    static bool bundleCanNotify(const std::filesystem::path& bundleRoot, const BundleInfo& info);
    // The page hook script run by open(route:).
    static constexpr const char* pageHookScript =
        "if (typeof window.__tovrenOpenRitual !== 'function') return false; "
        "window.__tovrenOpenRitual(route); return true;";

    // Brings the application and its main window to the front.
    std::function<void()> onOpen;
    // Empty when the web view is gone.
    PageHook runPageHook;

    void receive(const PageMessage& message, PageReplyCallback reply) override;
    // One checked operation; `reply` gets the answer, or none for "invalid".
    void handle(const std::string& op, const Json& message,
                std::function<void(std::optional<Json>)> reply);
    // A click on a notification, from any thread: opens its route on the
    // main queue.
    void clicked(std::optional<std::string> route);
    void open(const std::string& route);

    const std::optional<std::string>& pendingRoute() const { return pendingRoute_; }

private:
    std::string appURL_;
    std::shared_ptr<RitualNotificationCenter> center_;
    Queue& main_;
    CurrentPageURL currentURL_;
    std::optional<std::string> pendingRoute_;
};

}  // namespace tovren

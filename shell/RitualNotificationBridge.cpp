/*
 * Answers the page's notification requests and turns a click on a notification into a route for
 * the page to open. A page message passes the origin and key checks in receive(), then handle()
 * runs the operation and replies. A click is moved to the main queue by clicked(), and open()
 * stores its route, raises the window and offers the route to the page. pendingRoute_ joins the
 * two paths: a route the hook did not take waits there until the page asks with "takeRoute".
 */
#include "shell/RitualNotificationBridge.h"

#include <nlohmann/json.hpp>

#include "shell/JavaScriptPanel.h"
#include "guards/AppNavigationPolicy.h"
#include "platform/BundleInfo.h"
#include "support/Queue.h"

namespace tovren {

RitualNotificationBridge::RitualNotificationBridge(std::string appURL,
                                                   std::shared_ptr<RitualNotificationCenter> center,
                                                   Queue& main, CurrentPageURL currentURL)
    : appURL_(std::move(appURL)),
      center_(std::move(center)),
      main_(main),
      currentURL_(std::move(currentURL)) {}

// Both paths test against this set: "show" refuses a route outside it and open() ignores one, so a
// new ritual has to be added here.
const std::set<std::string, std::less<>>& RitualNotificationBridge::routes() {
    static const std::set<std::string, std::less<>> routes = {"/planning", "/shutdown"};
    return routes;
}

const PageBridgeValidation::Allowed& RitualNotificationBridge::allowed() {
    static const PageBridgeValidation::Allowed allowed = {
        {"status", {"v", "op"}},
        {"request", {"v", "op"}},
        {"takeRoute", {"v", "op"}},
        {"show", {"v", "op", "title", "body", "route"}},
    };
    return allowed;
}

// The slashes are replaced after joining: "/planning" gives "tovren.ritual/planning", then
// "tovren.ritual.planning".
std::string RitualNotificationBridge::identifier(const std::string& route) {
    std::string out = "tovren.ritual" + route;
    for (char& c : out) {
        if (c == '/') c = '.';
    }
    return out;
}

bool RitualNotificationBridge::bundleCanNotify(const std::filesystem::path& bundleRoot,
                                               const BundleInfo& info) {
    const auto identifier = info.string("CFBundleIdentifier");
    return identifier && !identifier->empty() && bundleRoot.filename().string().ends_with(".app");
}

void RitualNotificationBridge::receive(const PageMessage& message, PageReplyCallback reply) {
    const auto invalid = [&reply] {
        if (reply) reply(PageReply::failure(std::string(PageBridgeInvalid::code)));
    };
    if (!JavaScriptPanel::allowed(message.frame, appURL_)) return invalid();
    if (!AppNavigationPolicy::isAppOrigin(currentURL_ ? currentURL_() : std::nullopt, appURL_))
        return invalid();
    std::string op;
    try {
        op = PageBridgeValidation::command(message.body, allowed()).first;
    } catch (const PageBridgeInvalid&) {
        return invalid();
    }
    // Only a missing answer becomes a failure. JSON null, which "takeRoute" gives when nothing
    // waits, still goes back as a success.
    handle(op, message.body, [reply](std::optional<Json> answer) {
        if (!reply) return;
        reply(answer ? PageReply::success(std::move(*answer))
                     : PageReply::failure(std::string(PageBridgeInvalid::code)));
    });
}

void RitualNotificationBridge::handle(const std::string& op, const Json& message,
                                      std::function<void(std::optional<Json>)> reply) {
    // The centre may answer on its own thread; the page is answered on the
    // main queue.
    const auto onMain = [&main = main_, reply](std::string permission) {
        main.async([reply, permission = std::move(permission)] { reply(Json(permission)); });
    };
    if (op == "status") {
        center_->permission(onMain);
    } else if (op == "request") {
        center_->requestPermission(onMain);
    } else if (op == "show") {
        RitualNotificationCenter::Request request;
        try {
            request.title = PageBridgeValidation::string(message, "title");
            request.body = PageBridgeValidation::string(message, "body");
        } catch (const PageBridgeInvalid&) {
            return reply(std::nullopt);
        }
        const auto route = json::asString(message["route"]);
        if (!route || !routes().contains(*route)) return reply(std::nullopt);
        request.route = *route;
        request.identifier = identifier(*route);
        // add() does not wait for the system, so "ok" tells the page that the request was handed
        // over, not that anything was shown.
        center_->add(request);
        reply(Json{{"ok", true}});
    } else if (op == "takeRoute") {
        // Reading clears the route, so a second "takeRoute" gets null and one click is not opened
        // twice.
        const auto taken = std::exchange(pendingRoute_, std::nullopt);
        reply(taken ? Json(*taken) : Json(nullptr));
    } else {
        reply(std::nullopt);
    }
}

void RitualNotificationBridge::clicked(std::optional<std::string> route) {
    if (!route) return;
    // The bridge may be gone by the time the queue runs this; the click is then dropped.
    std::weak_ptr<RitualNotificationBridge> weak = weak_from_this();
    main_.async([weak, route = std::move(*route)] {
        if (auto self = weak.lock()) self->open(route);
    });
}

void RitualNotificationBridge::open(const std::string& route) {
    if (!routes().contains(route)) return;
    // Stored before the hook runs: if the hook is empty or never answers, the route still waits
    // for "takeRoute". A later click overwrites it.
    pendingRoute_ = route;
    if (onOpen) onOpen();
    if (!runPageHook) return;
    std::weak_ptr<RitualNotificationBridge> weak = weak_from_this();
    runPageHook(route, [weak, route](bool opened) {
        // The answer may arrive after another click: if "/planning" is confirmed while "/shutdown"
        // is pending, the comparison fails and "/shutdown" stays.
        auto self = weak.lock();
        // The page took it: nothing stays pending for "takeRoute".
        if (opened && self && self->pendingRoute_ == route) self->pendingRoute_.reset();
    });
}

}  // namespace tovren

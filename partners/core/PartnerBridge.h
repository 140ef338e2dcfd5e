#pragma once
// The state behind the page bridge "tovrenNative": the partner session
// string (through a PartnerSessionStore) and the partner links waiting for
// the page. Links are handed out one at a time to the current document's
// subscribers; the subscriber holding the head must acknowledge it before the
// next one goes out. Waiting links belong to the process and survive reloads;
// subscribers and the reservation belong to one document.
//
// Main thread only: messages, navigation callbacks and the launch router all
// run there, so there are no locks.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "partners/core/PartnerDeepLink.h"
#include "partners/core/PartnerFrame.h"
#include "support/Json.h"

namespace tovren {

class PartnerSessionStore;

class PartnerBridge {
public:
    struct Delivery {
        std::string id;  // upper-case UUID, fresh for every queued link
        PartnerDeepLink link;
    };

    PartnerBridge(std::shared_ptr<PartnerSessionStore> store, std::string allowedOrigin);

    // The reply object for one message. Throws PartnerBridgeError; the store's
    // own failures propagate as they are.
    Json receive(const Json& body, const PartnerFrame& frame);
    bool trusted(const PartnerFrame& frame) const;

    // Queues a partner link unless an equal one is already pending; false
    // when the URL is not a partner link.
    bool enqueue(std::string_view url);
    // Queues a parsed link unless an equal one is already pending.
    void enqueue(const PartnerDeepLink& link);
    // Called after a link was queued: the page is told, and takes it, rather
    // than asking again and again whether one came.
    std::function<void()> onQueued;

    void navigationStarted();
    void documentDidCommit();

    std::uint64_t generation() const { return generation_; }
    bool isNavigating() const { return isNavigating_; }
    const std::string& allowedOrigin() const { return allowedOrigin_; }
    const std::vector<Delivery>& pending() const { return pending_; }
    const std::optional<std::string>& reservedBy() const { return reservedBy_; }

    // The name the health service's messages carry; never served here.
    static constexpr std::string_view healthService = "app.tovren.health";

private:
    std::string allowedOrigin_;
    std::shared_ptr<PartnerSessionStore> store_;
    std::uint64_t generation_ = 0;
    bool isNavigating_ = false;
    std::vector<Delivery> pending_;
    std::set<std::string> subscribers_;
    std::optional<std::string> reservedBy_;
};

}  // namespace tovren

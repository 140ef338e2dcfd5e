/*
 * Answers page messages from the session store and a queue of partner links. A message must first
 * pass the frame test, is then parsed into a command, and is dispatched on the command's type.
 * Links enter at the back of the queue and leave from the front when acknowledged, while one
 * reservation ties the front link to one subscriber. A navigation drops the subscribers and the
 * reservation but leaves the queue alone.
 */
#include "partners/core/PartnerBridge.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "partners/core/PartnerBridgeError.h"
#include "partners/core/PartnerCommand.h"
#include "partners/core/PartnerSessionStore.h"
#include "support/Crypto.h"
#include "support/Url.h"

namespace tovren {
namespace {

[[noreturn]] void fail(PartnerBridgeError::Code code) { throw PartnerBridgeError(code); }

// Merges several lambdas into one callable for `std::visit`; a command type without a matching
// lambda fails to compile.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

PartnerBridge::PartnerBridge(std::shared_ptr<PartnerSessionStore> store, std::string allowedOrigin)
    : allowedOrigin_(std::move(allowedOrigin)), store_(std::move(store)) {}

bool PartnerBridge::trusted(const PartnerFrame& frame) const {
    // A frame stamped before the latest navigation carries a smaller generation, so its late
    // messages stay refused even after the new document commits.
    if (isNavigating_ || frame.documentGeneration != generation_ || !frame.isMainFrame)
        return false;
    if (frame.securityOrigin != allowedOrigin_ || !frame.webViewURL) return false;
    const auto parts = splitUrl(*frame.webViewURL);
    if (!parts || parts->scheme.empty() || parts->host.empty()) return false;
    // The origin is rebuilt as text and compared exactly, so a port written in the URL counts even
    // when it is the scheme's default.
    std::string origin = parts->scheme + "://" + parts->host;
    if (parts->port) origin += ":" + std::to_string(*parts->port);
    return origin == allowedOrigin_;
}

Json PartnerBridge::receive(const Json& body, const PartnerFrame& frame) {
    if (!trusted(frame)) fail(PartnerBridgeError::Code::forbidden);
    // Checked before parsing: the extra key would otherwise make the answer `invalid` instead of
    // `forbidden`.
    if (body.is_object()) {
        const auto service = body.find("service");
        if (service != body.end() && service->is_string() &&
            service->get_ref<const std::string&>() == healthService)
            fail(PartnerBridgeError::Code::forbidden);
    }
    const PartnerCommand parsed = PartnerCommand::parse(body);
    return std::visit(
        Overloaded{
            [&](const PartnerCommand::Set& c) -> Json {
                store_->set(c.value);
                return {{"ok", true}};
            },
            [&](const PartnerCommand::Get&) -> Json {
                const auto value = store_->get();
                return {{"value", value ? Json(*value) : Json(nullptr)}};
            },
            [&](const PartnerCommand::Delete&) -> Json {
                store_->remove();
                return {{"ok", true}};
            },
            [&](const PartnerCommand::Ready& c) -> Json {
                subscribers_.insert(c.subscriber);
                return {{"ok", true}};
            },
            [&](const PartnerCommand::Next& c) -> Json {
                if (!subscribers_.contains(c.subscriber)) fail(PartnerBridgeError::Code::forbidden);
                // The holder may ask again and gets the same head; another subscriber gets null
                // until the reservation ends.
                if (pending_.empty() || (reservedBy_ && *reservedBy_ != c.subscriber))
                    return {{"delivery", nullptr}};
                reservedBy_ = c.subscriber;
                const Delivery& head = pending_.front();
                return {{"delivery",
                         {{"id", head.id},
                          {"kind", std::string(PartnerDeepLink::rawValue(head.link.kind))},
                          {"code", head.link.code}}}};
            },
            [&](const PartnerCommand::Ack& c) -> Json {
                // An empty reservation equals no subscriber, so an acknowledgement without a
                // preceding `next` is refused.
                if (!subscribers_.contains(c.subscriber) || reservedBy_ != c.subscriber ||
                    pending_.empty() || pending_.front().id != c.id)
                    fail(PartnerBridgeError::Code::invalid);
                pending_.erase(pending_.begin());
                reservedBy_.reset();
                return {{"ok", true}};
            },
            [&](const PartnerCommand::Unready& c) -> Json {
                subscribers_.erase(c.subscriber);
                // The link itself stays at the front of the queue, ready for another subscriber.
                if (reservedBy_ == c.subscriber) reservedBy_.reset();
                return {{"ok", true}};
            },
        },
        parsed.command);
}

bool PartnerBridge::enqueue(std::string_view url) {
    const auto link = PartnerDeepLink::parse(url);
    if (!link) return false;
    enqueue(*link);
    return true;
}

void PartnerBridge::enqueue(const PartnerDeepLink& link) {
    const bool queued = std::any_of(pending_.begin(), pending_.end(),
                                    [&](const Delivery& d) { return d.link == link; });
    if (queued) return;
    // Appending never changes the head, so a delivery in progress keeps its id. The callback runs
    // after the link is in the queue.
    pending_.push_back({makeUuid(), link});
    if (onQueued) onQueued();
}

void PartnerBridge::navigationStarted() {
    ++generation_;
    isNavigating_ = true;
    subscribers_.clear();
    reservedBy_.reset();
}

void PartnerBridge::documentDidCommit() { isNavigating_ = false; }

}  // namespace tovren

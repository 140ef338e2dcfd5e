/*
 * Answers page messages with the result or error code of the partner bridge. Session messages go
 * straight to answer(), while link-delivery messages first wait for the page to state its document
 * id and reach answer() from that callback. Both paths carry the bridge generation read on
 * arrival, and a changed generation turns the reply into "navigated". makePartnerPageBridge
 * connects the host's load events to the bridge, which is what keeps that check meaningful.
 */
#include "partners/desktop/PartnerMessageHandler.h"

#include <nlohmann/json.hpp>

#include "guards/PageBridgeHost.h"
#include "partners/core/PartnerBridge.h"
#include "partners/core/PartnerBridgeError.h"
#include "support/Crypto.h"

namespace tovren {
namespace {

// A missing or non-text op gives false, so such a message goes to the bridge for judgement without
// the page being asked. The type test must come before get_ref, which throws on a mismatch.
bool isDeliveryOp(const Json& body) {
    const auto op = body.find("op");
    if (op == body.end() || !op->is_string()) return false;
    const auto& name = op->get_ref<const std::string&>();
    return name == "ready" || name == "next" || name == "ack" || name == "unready";
}

PageReply failure(PartnerBridgeError::Code code) {
    return PageReply::failure(std::string(PartnerBridgeError::codeText(code)));
}

}  // namespace

PartnerMessageHandler::PartnerMessageHandler(std::shared_ptr<PartnerBridge> bridge, Page page)
    : bridge_(std::move(bridge)), page_(std::move(page)) {}

void PartnerMessageHandler::receive(const PageMessage& message, PageReplyCallback reply) {
    // Without a callback the message is dropped before the bridge sees it, so it has no effect
    // either.
    if (!reply) return;
    PartnerFrame frame;
    frame.isMainFrame = message.frame.isMainFrame;
    frame.securityOrigin = message.frame.origin;
    // The main frame's request URL is the web view's; a sub-frame's is not
    // known here and it is refused anyway.
    if (message.frame.isMainFrame && page_.currentURL) frame.webViewURL = page_.currentURL();
    // Read before the page is asked. Reading it in the callback would pick up a newer document's
    // generation and hide the navigation.
    frame.documentGeneration = bridge_->generation();
    const std::uint64_t generation = frame.documentGeneration;

    if (!message.body.get().is_object()) {
        reply(failure(PartnerBridgeError::Code::invalid));
        return;
    }
    if (!isDeliveryOp(message.body)) {
        answer(*bridge_, message.body, frame, generation, reply);
        return;
    }

    // A delivery message must come from the document showing now: a message
    // queued by a page that has since been replaced must not take or
    // acknowledge a link.
    const auto documentId = message.body.get().find("documentId");
    const bool idOk = documentId != message.body.get().end() && documentId->is_string() &&
                      isUuidText(documentId->get_ref<const std::string&>());
    if (!idOk || !page_.hasWebView || !page_.hasWebView() || !page_.documentId) {
        reply(failure(PartnerBridgeError::Code::invalid));
        return;
    }
    const std::string expected = documentId->get<std::string>();
    // The id serves only the check here, so it is taken out of a copy and the bridge gets the body
    // without it.
    Json body = message.body;
    body.erase("documentId");
    // The answer may come after receive has returned, so the callback owns copies of all it needs
    // and uses neither this nor the message.
    page_.documentId([bridge = bridge_, expected, body = std::move(body), frame, generation,
                      reply](std::optional<std::string> result) {
        // The result is JSON text, so the id arrives in quotes and must be parsed before
        // comparing. A failed evaluation or an answer such as 42 counts as a different document.
        const auto parsed = result ? json::parse(*result) : std::nullopt;
        const bool same =
            parsed && parsed->is_string() && parsed->get_ref<const std::string&>() == expected;
        // isNavigating also covers a load that had begun before the message arrived, when the
        // generation can still be equal.
        if (!same || bridge->generation() != generation || bridge->isNavigating()) {
            reply(failure(PartnerBridgeError::Code::navigated));
            return;
        }
        answer(*bridge, body, frame, generation, reply);
    });
}

void PartnerMessageHandler::answer(PartnerBridge& bridge, const Json& body,
                                   const PartnerFrame& frame, std::uint64_t generation,
                                   const PageReplyCallback& reply) {
    Json result;
    try {
        result = bridge.receive(body, frame);
    } catch (const PartnerBridgeError& error) {
        reply(failure(error.kind()));
        return;
    } catch (...) {
        reply(failure(PartnerBridgeError::Code::unavailable));
        return;
    }
    // This withholds the result from a page that is gone; it does not undo what receive has done.
    if (bridge.generation() != generation) {
        reply(failure(PartnerBridgeError::Code::navigated));
        return;
    }
    // Outside the try, so an exception from the callback cannot cause a second reply.
    reply(PageReply::success(std::move(result)));
}

std::shared_ptr<PageMessageHandler> makePartnerPageBridge(PageBridgeHost& host,
                                                          std::shared_ptr<PartnerBridge> bridge) {
    // The hooks and onQueued hold the host by reference, so it must outlive their last call.
    PartnerMessageHandler::Page page;
    page.currentURL = [&host] { return host.currentPageURL(); };
    page.hasWebView = [&host] { return host.hasPage(); };
    page.documentId = [&host](std::function<void(std::optional<std::string>)> done) {
        host.callPage(PartnerMessageHandler::documentIdScript, {}, std::move(done));
    };
    // Weak pointers keep the host's callbacks from prolonging the bridge's life; an event after
    // its end does nothing.
    host.onNavigationStarted([weak = std::weak_ptr(bridge)] {
        if (const auto held = weak.lock()) held->navigationStarted();
    });
    host.onDocumentCommitted([weak = std::weak_ptr(bridge)] {
        if (const auto held = weak.lock()) held->documentDidCommit();
    });
    bridge->onQueued = [&host] {
        host.callPage(PartnerMessageHandler::linkWaitingScript, {}, [](std::optional<std::string>) {});
    };
    return std::make_shared<PartnerMessageHandler>(std::move(bridge), std::move(page));
}

}  // namespace tovren

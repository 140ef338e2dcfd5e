/*
 * Translates between the page-message interface and the blocker bridge: it builds a frame
 * description from each message, passes the body on, and turns the bridge's value-or-error pair
 * into a page reply.
 */
#include "blocker/desktop/BlockerMessageHandler.h"

#include <nlohmann/json.hpp>

#include "blocker/desktop/BlockerBridge.h"
#include "guards/PageBridgeHost.h"

namespace tovren {

BlockerMessageHandler::BlockerMessageHandler(std::shared_ptr<BlockerBridge> bridge,
                                             CurrentURL currentURL)
    : bridge_(std::move(bridge)), currentURL_(std::move(currentURL)) {}

void BlockerMessageHandler::receive(const PageMessage& message, PageReplyCallback reply) {
    BridgeFrame frame;
    frame.isMainFrame = message.frame.isMainFrame;
    frame.securityOrigin = message.frame.origin;
    // Asked anew for each message, since the page shown can change between messages. Without a URL
    // the bridge refuses the message.
    if (currentURL_) frame.webViewURL = currentURL_();
    bridge_->receive(
        message.body, frame,
        [reply = std::move(reply)](std::optional<Json> value, std::optional<std::string> error) {
            if (!reply) return;
            if (error) {
                reply(PageReply::failure(std::move(*error)));
            } else {
                // A success without a value is sent as JSON null.
                reply(PageReply::success(value ? std::move(*value) : Json()));
            }
        });
}

std::shared_ptr<PageMessageHandler> makeBlockerPageBridge(PageBridgeHost& host,
                                                          std::shared_ptr<BlockerBridge> bridge) {
    // The host is captured by reference, so it has to outlive the handler.
    return std::make_shared<BlockerMessageHandler>(std::move(bridge),
                                                   [&host] { return host.currentPageURL(); });
}

}  // namespace tovren

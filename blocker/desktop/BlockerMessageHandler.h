#pragma once
// The script-message handler with reply under "tovrenBlocker": it describes
// the sending frame together with the page the web view shows now and hands
// each message to the blocker bridge, whose one answer goes back unchanged.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "guards/PageMessage.h"

namespace tovren {

class BlockerBridge;
class PageBridgeHost;

class BlockerMessageHandler final : public PageMessageHandler {
public:
    // The web view's current URL; none without a web view or URL.
    using CurrentURL = std::function<std::optional<std::string>()>;

    BlockerMessageHandler(std::shared_ptr<BlockerBridge> bridge, CurrentURL currentURL);
    void receive(const PageMessage& message, PageReplyCallback reply) override;

private:
    std::shared_ptr<BlockerBridge> bridge_;
    CurrentURL currentURL_;
};

// The page bridge "tovrenBlocker" of this launch over the engine's bridge.
std::shared_ptr<PageMessageHandler> makeBlockerPageBridge(PageBridgeHost& host,
                                                          std::shared_ptr<BlockerBridge> bridge);

}  // namespace tovren

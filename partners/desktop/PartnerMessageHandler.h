#pragma once
// The page bridge with reply "tovrenNative" over a PartnerBridge. It builds
// the sending frame's facts, makes sure that the link-delivery messages come
// from the page document that is showing now (the page publishes its own id
// as window.__tovrenPartnerDocumentId and sends it along), calls the bridge
// and answers once. Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "guards/PageMessage.h"

namespace tovren {

class PageBridgeHost;
class PartnerBridge;
struct PartnerFrame;

class PartnerMessageHandler final : public PageMessageHandler {
public:
    struct Page {
        // The URL the web view shows; nullopt without a web view or URL.
        std::function<std::optional<std::string>()> currentURL;
        // Whether the web view exists.
        std::function<bool()> hasWebView;
        // Evaluates window.__tovrenPartnerDocumentId in the page; `done` gets
        // the JSON text of the result, or nullopt when the evaluation failed.
        std::function<void(std::function<void(std::optional<std::string>)> done)> documentId;
    };

    // The expression the page answers with its document id.
    static constexpr const char* documentIdScript = "return window.__tovrenPartnerDocumentId;";
    // Tells the page that a link waits for it.
    static constexpr const char* linkWaitingScript = "window.__tovrenPartnerLinksWaiting?.();";

    PartnerMessageHandler(std::shared_ptr<PartnerBridge> bridge, Page page);

    void receive(const PageMessage& message, PageReplyCallback reply) override;

    const std::shared_ptr<PartnerBridge>& bridge() const { return bridge_; }

private:
    // Calls the bridge and answers: its error code, "unavailable" for any
    // other failure, "navigated" when a navigation started meanwhile.
    static void answer(PartnerBridge& bridge, const Json& body, const PartnerFrame& frame,
                       std::uint64_t generation, const PageReplyCallback& reply);

    std::shared_ptr<PartnerBridge> bridge_;
    Page page_;
};

// The page bridge "tovrenNative" of this launch over a partner bridge: the
// page as its host shows it, the bridge told of every load that begins and
// commits, and the page told of every link queued.
std::shared_ptr<PageMessageHandler> makePartnerPageBridge(PageBridgeHost& host,
                                                          std::shared_ptr<PartnerBridge> bridge);

}  // namespace tovren

#pragma once
// The object behind the page's blocker handler "tovrenBlocker": it checks the
// sending frame, parses the message strictly, runs it against the blocking
// engine or the desktop's services, and answers every message exactly once.
// Answers owed to a document that has since been replaced become
// "navigated". Main thread only; the system's completions come back through
// the main queue.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blocker/core/BlockerTimeFormat.h"
#include "blocker/desktop/BridgeFrame.h"
#include "support/JsonValue.h"

namespace tovren {

struct BlockList;
class BlockerCore;
class BlockerSystem;
class Queue;
struct BridgeCommand;

class BlockerBridge final : public std::enable_shared_from_this<BlockerBridge> {
public:
    // A JSON value, or an error code (the value is then ignored).
    using Reply = std::function<void(std::optional<Json> value, std::optional<std::string> error)>;

    static constexpr const char* handlerName = "tovrenBlocker";

    BlockerBridge(std::shared_ptr<BlockerCore> core, std::shared_ptr<BlockerSystem> system,
                  std::string allowedOrigin, BlockerTimeFormat timeFormat, Queue& main);

    void receive(const Json& body, const BridgeFrame& frame, Reply reply);
    // A navigation committed: answers still owed become "navigated" and the
    // app list is scanned again next time.
    void documentDidChange();

    // Called after a page change the host must enforce or show.
    std::function<void()> onChange;

    const std::string& allowedOrigin() const { return allowedOrigin_; }
    std::uint64_t generation() const { return generation_; }
    BlockerTimeFormat timeFormat() const { return timeFormat_; }

    // The page's list object of a block list.
    static Json encode(const BlockList& list);

private:
    using Respond = std::function<void(std::optional<Json>, std::optional<std::string>)>;

    bool trusted(const BridgeFrame& frame) const;
    void run(BridgeCommand& command, const Respond& respond);
    void changed();
    Json stateWithoutBrowsers();
    void scan(const Respond& respond);

    std::string allowedOrigin_;
    std::shared_ptr<BlockerCore> core_;
    std::shared_ptr<BlockerSystem> system_;
    Queue& main_;
    std::uint64_t generation_ = 0;
    BlockerTimeFormat timeFormat_;
    struct ScanCache {
        std::uint64_t generation = 0;
        JsonValue apps;
    };
    std::optional<ScanCache> scanCache_;
};

}  // namespace tovren

#pragma once
// One message that the page posted to a script-message handler
// (window.webkit.messageHandlers.<name>.postMessage), with the facts of the
// frame that sent it as the web process reports them, and the handler
// interface that the page bridges implement.
#include <functional>
#include <optional>
#include <string>

#include "support/JsonValue.h"

namespace tovren {

// The sending frame: whether it is the main frame, and its security origin
// as the frame's own `self.origin` reads ("null" for opaque origins).
struct PageFrame {
    bool isMainFrame = false;
    std::string origin;
};

struct PageMessage {
    std::string handler;  // the handler name, for example "tovrenSky"
    JsonValue body;       // the posted value
    PageFrame frame;
};

// The one answer to a message of a handler with reply: a JSON value, which
// resolves the page's promise, or an error code, which rejects it with an
// Error whose message is the code.
struct PageReply {
    std::optional<JsonValue> value;
    std::string error;

    static PageReply success(JsonValue value) { return {std::move(value), {}}; }
    static PageReply failure(std::string code) { return {std::nullopt, std::move(code)}; }
    bool ok() const { return value.has_value(); }
};

// Called exactly once per message of a handler with reply, on the main
// thread; empty for handlers without reply.
using PageReplyCallback = std::function<void(PageReply)>;

class PageMessageHandler {
public:
    virtual ~PageMessageHandler() = default;
    virtual void receive(const PageMessage& message, PageReplyCallback reply) = 0;
};

}  // namespace tovren

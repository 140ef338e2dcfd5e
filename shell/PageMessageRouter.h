#pragma once
// The script-message handlers of the web view: registered by name before the
// web view exists, each with or without reply, in registration order. Every
// message reaches its handler only when it comes from the main frame of the
// application's own origin; any other sender is refused before a handler sees
// it (a handler with reply answers the refusal word it was registered with,
// "forbidden" unless its bridge says otherwise; one without reply drops it).
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "guards/PageMessage.h"
#include "shell/LaunchRegistrations.h"

namespace tovren {

class PageMessageRouter {
public:
    struct Registration {
        std::string name;
        bool replies = false;
    };

    explicit PageMessageRouter(std::string appURL);

    // Later registrations of the same name are ignored. `refusal`: the error a
    // handler with reply answers to a sender that is not the application's
    // main frame.
    void add(std::string name, std::shared_ptr<PageMessageHandler> handler, bool replies,
             std::string_view refusal = forbidden);
    // A bridge of the table under its row's name, reply and refusal word.
    void add(const PageBridgeRow& row, std::shared_ptr<PageMessageHandler> handler);
    const std::vector<Registration>& registrations() const { return registrations_; }
    bool replies(const std::string& name) const;

    // Hands the message to its handler. `reply` is called exactly once for a
    // handler with reply (also on refusal); for a handler without reply it is
    // never called and may be empty.
    void deliver(const PageMessage& message, const PageReplyCallback& reply) const;

    static constexpr std::string_view forbidden = "forbidden";
    static constexpr std::string_view unavailable = "unavailable";

private:
    struct Entry {
        Registration registration;
        std::shared_ptr<PageMessageHandler> handler;
        std::string refusal;
    };
    const Entry* find(const std::string& name) const;

    std::string appURL_;
    std::vector<Registration> registrations_;
    std::vector<Entry> entries_;
};

}  // namespace tovren

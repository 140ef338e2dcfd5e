/*
 * Passes a page's message to the handler registered under its name, after checking that the
 * sending frame is the application's own main frame. Two lists are filled in step: a public one of
 * names and reply flags, and a private one that adds handler and refusal word.
 */
#include "shell/PageMessageRouter.h"

#include "guards/AppNavigationPolicy.h"

namespace tovren {

PageMessageRouter::PageMessageRouter(std::string appURL) : appURL_(std::move(appURL)) {}

void PageMessageRouter::add(std::string name, std::shared_ptr<PageMessageHandler> handler,
                            bool replies, std::string_view refusal) {
    // A null handler or a taken name changes neither list, so an entry found later has a handler.
    if (!handler || find(name)) return;
    registrations_.push_back({name, replies});
    entries_.push_back({{std::move(name), replies}, std::move(handler), std::string(refusal)});
}

void PageMessageRouter::add(const PageBridgeRow& row,
                            std::shared_ptr<PageMessageHandler> handler) {
    add(std::string(row.name), std::move(handler), row.replies, row.refusal);
}

const PageMessageRouter::Entry* PageMessageRouter::find(const std::string& name) const {
    for (const auto& entry : entries_) {
        if (entry.registration.name == name) return &entry;
    }
    return nullptr;
}

bool PageMessageRouter::replies(const std::string& name) const {
    const Entry* entry = find(name);
    return entry && entry->registration.replies;
}

void PageMessageRouter::deliver(const PageMessage& message, const PageReplyCallback& reply) const {
    const Entry* entry = find(message.handler);
    // The lookup precedes the frame check because the refusal word belongs to the entry; an
    // unknown name is "unavailable" from whatever frame.
    if (!entry) {
        if (reply) reply(PageReply::failure(std::string(unavailable)));
        return;
    }
    const bool replies = entry->registration.replies;
    if (!isAppMainFrame(message.frame, appURL_)) {
        if (replies && reply) reply(PageReply::failure(entry->refusal));
        return;
    }
    if (!replies) {
        entry->handler->receive(message, nullptr);
        return;
    }
    // Guard the once-only promise towards the page, whatever the handler does.
    auto answered = std::make_shared<bool>(false);
    // The flag is shared, so copies of this callback kept by the handler still count as one.
    entry->handler->receive(message, [reply, answered](PageReply answer) {
        if (*answered || !reply) return;
        *answered = true;
        reply(std::move(answer));
    });
}

}  // namespace tovren

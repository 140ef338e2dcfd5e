/*
 * Turns page messages into window states. A message that passes the sender and shape checks
 * reaches setPresentation, which either applies a compact state to the host or hands over to
 * restore. Both work on the one saved state: while it is set the window counts as compact, and
 * restoring empties it.
 */
#include "shell/FocusWindowBridge.h"

#include <nlohmann/json.hpp>

namespace tovren {

FocusWindowBridge::FocusWindowBridge(std::string appURL, CurrentPageURL currentURL)
    : appURL_(std::move(appURL)), currentURL_(std::move(currentURL)) {}

void FocusWindowBridge::receive(const PageMessage& message, PageReplyCallback) {
    if (!AudioLifecycleCore::trusted(lifecycleSender(message.frame, currentURL_), appURL_)) return;
    const Json& body = message.body;
    // Exactly two members are accepted, so a message with a further field is dropped.
    if (!body.is_object() || body.size() != 2) return;
    const Json* version = json::member(body, "version");
    const Json* view = json::member(body, "view");
    const auto number = version ? json::asNumber(*version) : std::nullopt;
    const auto text = view ? json::asString(*view) : std::nullopt;
    if (!number || *number != 1.0 || !text || !FocusWindowLayout::presentation(*text)) return;
    setPresentation(*text);
}

void FocusWindowBridge::setPresentation(const std::string& view) {
    const auto presentation = FocusWindowLayout::presentation(view);
    if (!presentation) return;
    const auto height = FocusWindowLayout::contentHeight(*presentation);
    if (!height) {
        restore();
        return;
    }
    // With no window to read, nothing is saved, so a later call can still record the full state.
    const auto current = host_ ? host_->state() : std::nullopt;
    if (!current) return;
    // A second compact presentation keeps the full window saved by the first.
    if (!saved_) saved_ = current;
    FocusWindowHost::State next;
    next.minimum = FocusWindowLayout::compactMinimum;
    next.maximized = false;
    next.frame =
        FocusWindowLayout::compactFrame(current->frame, {FocusWindowLayout::compactWidth, *height},
                                        next.minimum.height, host_->screen());
    host_->apply(next);
}

void FocusWindowBridge::restore() {
    if (!saved_ || !host_ || !host_->state()) return;
    const FocusWindowHost::State full = *saved_;
    // Emptied before applying, so the next compact presentation saves the window afresh.
    saved_.reset();
    host_->apply(full);
}

}  // namespace tovren

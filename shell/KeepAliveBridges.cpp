/*
 * Passes page messages to the audio and focus cores, together with a sender description built from
 * the message's frame and the web view's current URL. Neither bridge uses the reply callback.
 */
#include "shell/KeepAliveBridges.h"

namespace tovren {

LifecycleSender lifecycleSender(const PageFrame& frame, const CurrentPageURL& currentURL) {
    LifecycleSender sender;
    sender.mainFrame = frame.isMainFrame;
    sender.securityOrigin = frame.origin;
    // An empty function counts as no URL.
    sender.webViewURL = currentURL ? currentURL() : std::nullopt;
    if (frame.isMainFrame) sender.frameURL = sender.webViewURL;
    return sender;
}

AudioLifecycleBridge::AudioLifecycleBridge(std::string appURL, CurrentPageURL currentURL)
    : appURL_(std::move(appURL)), currentURL_(std::move(currentURL)) {}

void AudioLifecycleBridge::receive(const PageMessage& message, PageReplyCallback) {
    core_.receive(message.body, lifecycleSender(message.frame, currentURL_), appURL_);
}

FocusLifecycleBridge::FocusLifecycleBridge(std::string appURL, CurrentPageURL currentURL)
    : appURL_(std::move(appURL)), currentURL_(std::move(currentURL)) {}

void FocusLifecycleBridge::receive(const PageMessage& message, PageReplyCallback) {
    const bool accepted =
        core_.receive(message.body, lifecycleSender(message.frame, currentURL_), appURL_);
    // The session is read after the core took the message, so this fires for an accepted message
    // that leaves no session.
    if (accepted && !core_.sessionId() && onSessionEnded) onSessionEnded();
}

}  // namespace tovren

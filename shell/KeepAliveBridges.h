#pragma once
// The one-way page bridges "tovrenAudio" and "tovrenFocus": the page reports
// its playing audio and its focus session, so that closing the window does
// not end either. Each hands the message and its sender to its core.
#include <functional>
#include <optional>
#include <string>

#include "guards/LifecycleCores.h"
#include "guards/PageMessage.h"

namespace tovren {

// The web view's current URL; none when the view is gone or shows nothing.
using CurrentPageURL = std::function<std::optional<std::string>()>;

// The sender of a page message as the keep-alive and window bridges judge
// it. The frame's own request URL is the web view's URL for the main frame;
// a sub-frame's is not reported, which fails the test anyway.
LifecycleSender lifecycleSender(const PageFrame& frame, const CurrentPageURL& currentURL);

class AudioLifecycleBridge final : public PageMessageHandler {
public:
    AudioLifecycleBridge(std::string appURL, CurrentPageURL currentURL);
    void receive(const PageMessage& message, PageReplyCallback reply) override;
    AudioLifecycleCore& core() { return core_; }

private:
    std::string appURL_;
    CurrentPageURL currentURL_;
    AudioLifecycleCore core_;
};

class FocusLifecycleBridge final : public PageMessageHandler {
public:
    FocusLifecycleBridge(std::string appURL, CurrentPageURL currentURL);
    void receive(const PageMessage& message, PageReplyCallback reply) override;
    FocusLifecycleCore& core() { return core_; }

    // Called when the page reports that its session ended.
    std::function<void()> onSessionEnded;

private:
    std::string appURL_;
    CurrentPageURL currentURL_;
    FocusLifecycleCore core_;
};

}  // namespace tovren

#pragma once
// The one-way page bridge "tovrenFocusWindow": during a focus session the
// page shrinks the main window to one of its small presentations and brings
// it back afterwards. The full window (size, position where the display
// server reports it, minimum size, maximized state) is saved at the first
// compact presentation and given back exactly on restore.
#include <memory>
#include <optional>
#include <string>

#include "shell/KeepAliveBridges.h"
#include "guards/FocusWindowLayout.h"
#include "guards/PageMessage.h"

namespace tovren {

// The main window as the bridge sees and changes it.
class FocusWindowHost {
public:
    struct State {
        WindowFrame frame;
        WindowSize minimum;  // the toolkit's size request; -1 for none
        bool maximized = false;
        bool operator==(const State&) const = default;
    };
    virtual ~FocusWindowHost() = default;
    // None when the window is gone.
    virtual std::optional<State> state() const = 0;
    // The visible area of the screen the window is on, when known.
    virtual std::optional<ScreenArea> screen() const = 0;
    // Applies at once, without animation.
    virtual void apply(const State& state) = 0;
};

class FocusWindowBridge final : public PageMessageHandler {
public:
    FocusWindowBridge(std::string appURL, CurrentPageURL currentURL);

    // The window; the delegate sets it once the window exists.
    void setHost(std::unique_ptr<FocusWindowHost> host) { host_ = std::move(host); }
    FocusWindowHost* host() const { return host_.get(); }

    void receive(const PageMessage& message, PageReplyCallback reply) override;
    // A presentation text: a compact one resizes, "full" restores, any other
    // text does nothing.
    void setPresentation(const std::string& view);
    // Puts back the saved full window, if one is saved.
    void restore();
    bool compact() const { return saved_.has_value(); }

private:
    std::string appURL_;
    CurrentPageURL currentURL_;
    std::unique_ptr<FocusWindowHost> host_;
    std::optional<FocusWindowHost::State> saved_;
};

}  // namespace tovren

#pragma once
// The one floating return window: an undecorated window holding the return
// card. The app card is centred in the work area of the display the app was
// on; the browser card covers the tab's window exactly. Where the desktop
// lets this process keep its own window in place (X11), the desktop session
// holds it there (CardHold): above all others, on every workspace, put back
// whatever the window manager is asked. Escape goes back; Return and Enter
// do nothing. Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "blocker/core/BlockerTimeFormat.h"
#include "blocker/core/BrowserTab.h"
#include "blocker/host/BlockerReturnContent.h"
#include "blocker/host/BlockerReturnText.h"
#include "blocker/host/CardHold.h"

typedef struct _GtkWidget GtkWidget;

namespace tovren {

class DesktopSession;

class BlockerReturnWindow final {
public:
    BlockerReturnWindow(std::function<BlockerTimeFormat()> timeFormat,
                        std::function<void(BlockerReturnAction)> onAction);
    ~BlockerReturnWindow();
    BlockerReturnWindow(const BlockerReturnWindow&) = delete;
    BlockerReturnWindow& operator=(const BlockerReturnWindow&) = delete;

    // Called when the card is closed by close() or by the window manager.
    std::function<void()> onClose;

    // The desktop session that holds the card's window from its next
    // showing on (its holdCard); none leaves the window to the desktop.
    void heldBy(DesktopSession* session) { session_ = session; }

    // Records the display and the icon for the next app card.
    void captureDisplay(std::optional<BrowserBounds> workArea, std::string appID);
    // Shows the app card centred in `workArea` (top-left coordinates) and
    // makes it the active window.
    void showApp(const BlockerReturnContent& content, BrowserBounds workArea);
    // Shows the browser card over exactly `frame`.
    void showBrowser(const BlockerReturnContent& content, BrowserBounds frame);
    // Stores both; draws the card again when it is up and either changed (an
    // app card keeps its centre while its height changes). Without a window
    // nothing is made.
    void update(const BlockerReturnContent& content, BlockerReturnStage stage);
    // Draws the shown card again with its own content and stage.
    void redraw();
    void close();
    // Puts the card back where it was placed when something moved,
    // resized, minimised or sent it away.
    void holdPlace();

    // The window exists, is shown and is not minimised (and, where the
    // session holds it, is on the workspace in view).
    bool isVisible() const;
    // The session holds the window.
    bool held() const { return hold_ != nullptr; }
    // The held window's id in the session, 0 when none.
    std::uint32_t heldID() const { return hold_ ? hold_->id() : 0; }
    const std::optional<BrowserBounds>& displayFrame() const { return displayFrame_; }
    // Writes a time as the card does: in its clock style, in the system's
    // time zone.
    BlockerReturnText::TimeLabel timeLabel() const;
    // Where the window was last placed.
    const std::optional<BrowserBounds>& frame() const { return frame_; }
    const std::optional<BlockerReturnContent>& content() const { return content_; }
    BlockerReturnStage stage() const { return stage_; }
    bool browser() const { return browser_; }
    GtkWidget* window() const { return window_; }

private:
    void makeWindow();
    void render();
    // Draws the card again and keeps an app card's centre.
    void rebuild();
    void place(BrowserBounds frame);
    void naturalSize(int& width, int& height) const;
    // Drops the hold and destroys the window.
    void destroyWindow();

    std::function<BlockerTimeFormat()> timeFormat_;
    std::function<void(BlockerReturnAction)> onAction_;
    GtkWidget* window_ = nullptr;
    std::optional<BlockerReturnContent> content_;
    bool browser_ = false;
    BlockerReturnStage stage_;
    std::optional<BrowserBounds> displayFrame_;
    std::string iconAppID_;
    std::optional<BrowserBounds> frame_;
    DesktopSession* session_ = nullptr;
    std::unique_ptr<CardHold> hold_;
    // Held weakly by the window's signal handlers.
    std::shared_ptr<BlockerReturnWindow*> self_;
};

}  // namespace tovren

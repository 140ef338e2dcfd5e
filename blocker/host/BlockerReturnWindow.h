#pragma once
// The one floating return window: an undecorated window kept above all others
// and on every workspace, holding the return card; the window manager is
// asked to offer closing it only (no move, minimise or resize). The app card is centred
// in the work area of the display the app was on; the browser card covers
// the tab's window exactly. Escape goes back; Return and Enter do nothing.
// Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "blocker/core/BlockerTimeFormat.h"
#include "blocker/core/BrowserTab.h"
#include "blocker/host/BlockerReturnContent.h"

typedef struct _GtkWidget GtkWidget;

namespace tovren {

class BlockerReturnWindow final {
public:
    BlockerReturnWindow(std::function<BlockerTimeFormat()> timeFormat,
                        std::function<void(BlockerReturnAction)> onAction);
    ~BlockerReturnWindow();
    BlockerReturnWindow(const BlockerReturnWindow&) = delete;
    BlockerReturnWindow& operator=(const BlockerReturnWindow&) = delete;

    // Called when the card is closed by close() or by the window manager.
    std::function<void()> onClose;

    // Records the display and the icon for the next app card.
    void captureDisplay(std::optional<BrowserBounds> workArea, std::string appID);
    // Shows the app card centred in `workArea` (top-left coordinates) and
    // makes it the active window.
    void showApp(const BlockerReturnContent& content, BrowserBounds workArea);
    // Shows the browser card over exactly `frame`.
    void showBrowser(const BlockerReturnContent& content, BrowserBounds frame);
    // Stores both; draws the card again when it is up (an app card keeps its
    // centre while its height changes). Without a window nothing is made.
    void update(const BlockerReturnContent& content, BlockerReturnStage stage);
    // Draws the shown card again with its own content and stage.
    void redraw();
    void close();
    // Puts the card back where it was placed when something moved,
    // resized or minimised it.
    void holdPlace();

    // The window exists, is shown and is not minimised.
    bool isVisible() const;
    const std::optional<BrowserBounds>& displayFrame() const { return displayFrame_; }
    // Where the window was last placed.
    const std::optional<BrowserBounds>& frame() const { return frame_; }
    const std::optional<BlockerReturnContent>& content() const { return content_; }
    BlockerReturnStage stage() const { return stage_; }
    bool browser() const { return browser_; }
    GtkWidget* window() const { return window_; }
    // The X window id of the card, 0 when none.
    unsigned long xid() const;

private:
    void makeWindow();
    void render();
    void place(BrowserBounds frame);
    void naturalSize(int& width, int& height) const;

    std::function<BlockerTimeFormat()> timeFormat_;
    std::function<void(BlockerReturnAction)> onAction_;
    GtkWidget* window_ = nullptr;
    std::optional<BlockerReturnContent> content_;
    bool browser_ = false;
    BlockerReturnStage stage_;
    std::optional<BrowserBounds> displayFrame_;
    std::string iconAppID_;
    std::optional<BrowserBounds> frame_;
    // Held weakly by the window's signal handlers.
    std::shared_ptr<BlockerReturnWindow*> self_;
};

}  // namespace tovren

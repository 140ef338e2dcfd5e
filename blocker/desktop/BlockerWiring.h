#pragma once
// The shell's glue around the blocking engine: it starts the enforcement
// host while something blocks and drops it when blocking ends, waits for the
// next scheduled window while nothing blocks (at most 60 s, counted across
// sleep), looks again when a session restored from the last run stops
// waiting for the page, keeps the "Stop blocking" menu item current, tells
// the page about changes, and reacts to page loads, wake and clock changes. Every change source calls
// sync(). Main thread only; the window, the menu item and the page are the
// shell's, reached through its hooks.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "blocker/core/BlockerActiveHost.h"
#include "blocker/core/BlockerTimeFormat.h"

namespace tovren {

class BlockerBridge;
class BlockerCore;
class BlockerWaitSource;
class BlockerWaitToken;

class BlockerWiring final : public std::enable_shared_from_this<BlockerWiring> {
public:
    struct Shell {
        std::function<bool()> quitting;
        std::function<bool()> hasWindow;
        // Runs "window.__tovrenBlockerChanged?.();" in the page.
        std::function<void()> nudgePage;
        // Brings the main window to the front.
        std::function<void()> showMainWindow;
        // Shows the window and runs "window.__tovrenOpenBlockingEditor?.();".
        std::function<void()> openBlockingEditor;
        // Shows the stop item with this title, or hides it.
        std::function<void(const std::optional<std::string>& title)> showStopItem;
        // Keeps the page's clock style for the next launch.
        std::function<void(BlockerTimeFormat)> storeTimeFormat;
        // The machine is not powering off after all.
        std::function<void()> clearPowerOff;
    };

    // `factory` empty: no enforcement in this build or run. `enforceable`:
    // false when a development server serves the page.
    BlockerWiring(std::shared_ptr<BlockerCore> core, std::shared_ptr<BlockerBridge> bridge,
                  BlockerActiveHostFactory factory, std::shared_ptr<BlockerWaitSource> waits,
                  bool enforceable, Shell shell);
    ~BlockerWiring();

    // Connects the bridge's change hook. Once, after construction.
    void attach();

    // Also refreshes the stop item: the desktop's menu bar says nothing
    // before it opens, so the item follows every sync instead.
    void sync();
    // The page changed the blocker through the bridge.
    void bridgeChanged();
    void refreshStopMenu();
    void nudgePage();
    // The stop item's title now; none when nothing can be stopped.
    std::optional<std::string> stopTitle();
    // The person confirmed "Stop blocking".
    void stopConfirmed();
    void woke();
    void clockChanged();
    // The application's own page has loaded: a session restored from the
    // last run may now be confirmed by it (within 10 s).
    void pageLoaded();
    // Quitting: the host stops and is dropped.
    void stopHost();

    bool hostRunning() const { return host_ != nullptr; }
    bool dormantWaitPending() const { return dormant_ != nullptr; }
    BlockerTimeFormat timeFormat() const;
    BlockerCore& core() { return *core_; }
    BlockerBridge* bridge() const { return bridge_.get(); }

    // Replaces the page hook (tests).
    std::function<void()> pageNudgeOverride;

    static constexpr double longestDormantWait = 60;
    static constexpr double shortestDormantWait = 0.001;

private:
    void startHost();

    std::shared_ptr<BlockerCore> core_;
    std::shared_ptr<BlockerBridge> bridge_;
    BlockerActiveHostFactory factory_;
    std::shared_ptr<BlockerWaitSource> waits_;
    bool enforceable_;
    Shell shell_;
    std::unique_ptr<BlockerActiveHost> host_;
    std::unique_ptr<BlockerWaitToken> dormant_;
    // Until a restored session stops waiting for the page: the look then
    // drops it and says why.
    std::unique_ptr<BlockerWaitToken> recovery_;
    std::optional<std::pair<bool, bool>> lastTriggers_;
};

}  // namespace tovren

#pragma once
// The running loop of the blocker host while something blocks: looks again
// at the engine's next boundary and after clock, time-zone and day changes,
// watches the front app and the windows shown while anything is blocked and
// the front browser tab
// once a second while a site is blocked, holds a shown card in place twice a
// second (withdrawing an app's card once the app has gone), and drives the
// pass countdown of the return card. Main thread only.
#include <functional>
#include <memory>
#include <vector>

#include "blocker/core/BlockerActiveHost.h"
#include "blocker/host/BlockerEnforcer.h"
#include "blocker/host/BlockerLookScheduler.h"

namespace tovren {

struct BlockerRuntimeServices {
    BlockerWaitSource& waiter;
    BlockerTimerSource& timers;
    BlockerClockEvents& clockEvents;
};

class BlockerRuntime final : public BlockerActiveHost {
public:
    // `showMainWindow` brings Tovren's window to the front ("back").
    BlockerRuntime(BlockerCore& core, BlockerEnforcementEnvironment& environment,
                   BlockerRuntimeServices services, BlockerFirstBlockNote firstNote,
                   std::function<void()> showMainWindow);
    ~BlockerRuntime() override;

    void start() override;
    void stop() override;
    void refresh() override;
    void lookAfterStop() override;

    void refreshWatching();
    void beginPassWait();
    bool grantPass();
    void cancelPass();
    void stopPassCountdown();
    void backToTovren();

    bool running() const { return running_; }
    BlockerEnforcer& enforcer() { return *enforcer_; }
    BlockerLookScheduler& scheduler() { return *scheduler_; }
    bool watchesActivation() const { return activationObserver_ != nullptr; }
    bool watchesWindows() const { return windowsObserver_ != nullptr; }
    bool watchesBrowser() const { return browserTimer_ != nullptr; }
    bool holdsCard() const { return cardTimer_ != nullptr; }
    bool countsDown() const { return passTimer_ != nullptr; }
    std::size_t clockObservers() const { return observers_.size(); }

private:
    void onActivation(const BlockerFrontmost& front);
    void onWindowsChanged();
    void passTick();
    // Runs the card's timer exactly while a card is shown.
    void watchCard();

    BlockerCore& core_;
    BlockerEnforcementEnvironment& environment_;
    BlockerRuntimeServices services_;
    // How often a shown card is held in place.
    static constexpr double cardHoldSeconds = 0.5;
    std::function<void()> showMainWindow_;
    std::unique_ptr<BlockerEnforcer> enforcer_;
    std::unique_ptr<BlockerLookScheduler> scheduler_;
    std::vector<std::unique_ptr<BlockerWaitToken>> observers_;
    std::unique_ptr<BlockerWaitToken> activationObserver_;
    // The desktop's news of windows shown, where it tells.
    std::unique_ptr<BlockerWaitToken> windowsObserver_;
    std::unique_ptr<BlockerWaitToken> browserTimer_;
    std::unique_ptr<BlockerWaitToken> passTimer_;
    std::unique_ptr<BlockerWaitToken> cardTimer_;
    bool running_ = false;
    // Held weakly by every callback.
    std::shared_ptr<BlockerRuntime*> self_;
};

}  // namespace tovren

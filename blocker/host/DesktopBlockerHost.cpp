/*
 * Joins the desktop session, the card window, the browser-tab reader and the enforcing runtime in
 * one object and carries events between them. A press on the card goes through act to the runtime
 * and, for some actions, on to the shell's hooks; the runtime's activity changes travel back to
 * the shell by way of the main loop. Tab lookups run on a worker queue of their own. Members are
 * built in the order they are declared, and later ones hold references to earlier ones, so that
 * order must stay.
 */
#include "blocker/host/DesktopBlockerHost.h"

#include "blocker/host/AtspiBrowserLookup.h"
#include "blocker/host/BlockerReturnWindow.h"
#include "blocker/host/BlockerRuntime.h"
#include "blocker/host/BrowserTabReader.h"
#include "blocker/host/DesktopBlockerEnvironment.h"
#include "blocker/host/GLibBlockerWaits.h"
#include "blocker/host/DesktopSession.h"
#include "blocker/host/DesktopSessionFactory.h"
#include "platform/GLibMainQueue.h"
#include "blocker/desktop/KeyValueSettings.h"
#include "support/Log.h"
#include "support/SerialQueue.h"

namespace tovren {

namespace {

BlockerFirstBlockNote firstNote(std::optional<std::filesystem::path> file) {
    if (!file) {
        logLine("blocker: no settings file; the first-block note is remembered for this run only");
        return BlockerFirstBlockNote::inMemory();
    }
    return BlockerFirstBlockNote::inSettings(std::make_shared<KeyValueSettings>(*file));
}

class DesktopBlockerHost final : public BlockerActiveHost {
public:
    DesktopBlockerHost(BlockerCore& core, BlockerActiveHostContext context,
                       BlockerFirstBlockNote note)
        : context_(std::move(context)),
          card_(
              [timeFormat = context_.timeFormat] {
                  // Asked anew at each call, so the card can follow a changed format without being
                  // rebuilt; without the hook the device's format is used.
                  return timeFormat ? timeFormat() : BlockerTimeFormat::device();
              },
              [this](BlockerReturnAction action) { act(action); }),
          worker_("com.quelvarion.tovren.browser-read"),
          lookup_(std::make_unique<AtspiBrowserLookup>()),
          tabs_(GLibMainQueue::main(), worker_, waiter_,
                [lookup = lookup_.get()](SupportedBrowser browser, std::int32_t pid,
                                         std::optional<BrowserFrontWindow> window) {
                    // A bare pointer will do here: the destructor releases the lookup on this same
                    // queue, behind reads already posted.
                    return lookup->read(browser, pid, window);
                }),
          environment_(*desktop_, card_, tabs_, waiter_),
          runtime_(core, environment_, BlockerRuntimeServices{waiter_, timers_, clockEvents_},
                   std::move(note), [show = context_.showMainWindow] {
                       if (show) show();
                   }) {
        card_.onClose = [this] { runtime_.stopPassCountdown(); };
        runtime_.onChange = [this] {
            // The copy keeps the callable alive while it runs, even if it replaces or clears
            // onChange.
            if (auto hook = onChange) hook();
        };
        // The shell answers an activity change by syncing, which may stop
        // and drop this host: it hears of it from the main loop, never from
        // inside the runtime's own call.
        runtime_.onActivityChange = [this] {
            // Changes that come before the main loop's turn share one call: three in a row post
            // once.
            if (activityPending_) return;
            activityPending_ = true;
            GLibMainQueue::main().async([this, alive = std::weak_ptr<bool>(alive_)] {
                if (!alive.lock()) return;
                // Cleared before the hook, so that a change made during it posts a new call. The
                // hook may also destroy this host, so no member may be touched after it.
                activityPending_ = false;
                if (auto hook = onActivityChange) hook();
            });
        };
    }

    ~DesktopBlockerHost() override {
        // Goes before the runtime is stopped: an activity change reported during the stop then
        // posts with an empty weak pointer and never reaches the shell.
        alive_.reset();
        runtime_.stop();
        // The card is declared before the runtime and so outlives it; a close during the card's
        // own teardown must not call a runtime that is gone.
        card_.onClose = nullptr;
        // The lookup belongs to the reading thread: it ends there, after any
        // read still under way.
        worker_.sync([this] { lookup_.reset(); });
    }

    void start() override { runtime_.start(); }
    void stop() override { runtime_.stop(); }
    void refresh() override { runtime_.refresh(); }
    void lookAfterStop() override { runtime_.lookAfterStop(); }

private:
    void act(BlockerReturnAction action) {
        // The shell's hooks may stop and drop this host: they are held here.
        auto granted = context_.passGranted;
        auto openEditor = context_.openBlockingEditor;
        switch (action) {
            case BlockerReturnAction::back:
                runtime_.backToTovren();
                break;
            case BlockerReturnAction::requestPass:
                runtime_.beginPassWait();
                break;
            case BlockerReturnAction::confirmPass:
                runtime_.grantPass();
                if (granted) granted();
                break;
            case BlockerReturnAction::cancelPass:
                runtime_.cancelPass();
                break;
            case BlockerReturnAction::editList:
                runtime_.backToTovren();
                if (openEditor) openEditor();
                break;
        }
    }

    BlockerActiveHostContext context_;
    // Dropped first: work posted to the main loop checks it.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool activityPending_ = false;
    // Made when blocking starts: a back-end may set itself up then.
    std::unique_ptr<DesktopSession> desktop_ = makeDesktopSession();
    BlockerReturnWindow card_;
    ContinuousBlockerWait waiter_;
    GLibBlockerTimers timers_;
    SystemBlockerClockEvents clockEvents_;
    SerialQueue worker_;
    // Used only on the worker's thread.
    std::unique_ptr<AtspiBrowserLookup> lookup_;
    BrowserTabReader tabs_;
    DesktopBlockerEnvironment environment_;
    BlockerRuntime runtime_;
};

}  // namespace

BlockerActiveHostFactory makeDesktopBlockerHost(std::optional<std::filesystem::path> settingsFile) {
    // The path is copied into the factory, which can then make several hosts, each opening the
    // settings anew through firstNote.
    return [settingsFile](BlockerCore& core,
                          BlockerActiveHostContext context) -> std::unique_ptr<BlockerActiveHost> {
        return std::make_unique<DesktopBlockerHost>(core, std::move(context),
                                                    firstNote(settingsFile));
    };
}

}  // namespace tovren

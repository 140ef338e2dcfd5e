#pragma once
// What the shell runs while something blocks: the enforcement host (on the
// desktop, the blocker runtime with its return window). The shell makes one
// through a BlockerActiveHostFactory when the engine starts blocking, starts
// it at once, and stops and drops it when blocking ends. Without a factory
// (a build or a run with no enforcement) the engine and its bridge still
// work; nothing is hidden or covered. Main thread only.
#include <functional>
#include <memory>

#include "blocker/core/BlockerTimeFormat.h"

namespace tovren {

class BlockerCore;

class BlockerActiveHost {
public:
    virtual ~BlockerActiveHost() = default;

    // Starts watching the clock, the front app and the browser; does nothing
    // when already running.
    virtual void start() = 0;
    // Stops every wait and timer and closes the return window; the shell
    // always calls it before dropping the host.
    virtual void stop() = 0;
    // The page changed the blocker (lists, schedules, session, clock style)
    // or the machine woke: look again now, inspect the front app, re-render
    // an open card, then call onChange.
    virtual void refresh() = 0;
    // The person confirmed "Stop blocking" and the engine stopped its
    // triggers: look again with the front app, then call onChange.
    virtual void lookAfterStop() = 0;

    // Set by the shell: it refreshes its stop-blocking menu item and nudges
    // the page.
    std::function<void()> onChange;
    // Set by the shell: every state change of the enforcer; the shell
    // re-runs its synchronisation, which may stop and drop this host.
    std::function<void()> onActivityChange;
};

// What the shell gives the host. Every hook runs on the main thread and does
// nothing once the shell is gone.
struct BlockerActiveHostContext {
    // The clock style of the card, read at each render.
    std::function<BlockerTimeFormat()> timeFormat;
    // Brings Tovren's main window to the front ("back to Tovren").
    std::function<void()> showMainWindow;
    // Shows Tovren and opens the page's blocking editor ("edit list").
    std::function<void()> openBlockingEditor;
    // A pass was granted from the card: the shell re-runs its
    // synchronisation.
    std::function<void()> passGranted;
};

using BlockerActiveHostFactory = std::function<std::unique_ptr<BlockerActiveHost>(
    BlockerCore& core, BlockerActiveHostContext context)>;

}  // namespace tovren

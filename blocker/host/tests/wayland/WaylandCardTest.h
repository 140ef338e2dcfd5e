#pragma once
// What every test of the card on this run's desktop holds: the desktop it
// connects to, the card, and the waits and timers a runtime is given.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>

#include "CompositorUnderTest.h"
#include "EngineTest.h"
#include "blocker/desktop/BlockerWait.h"
#include "blocker/host/BlockerReturnWindow.h"
#include "blocker/host/DesktopSession.h"
#include "blocker/host/GLibBlockerWaits.h"

namespace tovren::hosttest {

class WaylandCardTest : public blockertest::EngineTest {
protected:
    // Opens GTK on the compositor's display and connects to the desktop;
    // a fatal failure where either cannot be done.
    void connectTo(CompositorUnderTest& run) {
        compositor = &run;
        ASSERT_TRUE(gtk_init_check()) << "GTK cannot open the compositor's display";
        desktop = compositor->connect();
        ASSERT_TRUE(desktop);
    }

    CompositorUnderTest* compositor = nullptr;
    std::unique_ptr<DesktopSession> desktop;
    BlockerReturnWindow card{[] { return BlockerTimeFormat(BlockerTimeFormat::twentyFour); },
                             [](BlockerReturnAction) {}};
    ContinuousBlockerWait waiter;
    GLibBlockerTimers timers;
    SystemBlockerClockEvents clockEvents;
};

}  // namespace tovren::hosttest

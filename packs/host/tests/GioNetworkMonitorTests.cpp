// GIO's network monitor feeding the engine's path view.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "packs/host/GioNetworkMonitor.h"

namespace tovren {
namespace {

TEST(GioNetworkMonitor, ReportsTheCurrentPathOnItsOwnThreadAndStopsOnCancel) {
    GioNetworkMonitor monitor;
    std::promise<std::pair<NetworkPath, std::thread::id>> first;
    auto reported = first.get_future();
    std::atomic<int> reports{0};
    monitor.start([&](const NetworkPath& path) {
        if (reports++ == 0) first.set_value({path, std::this_thread::get_id()});
    });
    ASSERT_EQ(reported.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto [path, thread] = reported.get();
    EXPECT_TRUE(thread != std::this_thread::get_id());
    GNetworkMonitor* gio = g_network_monitor_get_default();
    EXPECT_EQ(path.satisfied, static_cast<bool>(g_network_monitor_get_network_available(gio)));
    EXPECT_EQ(path.expensive, static_cast<bool>(g_network_monitor_get_network_metered(gio)));
    // Metered or not, the path holds background fill back only when the
    // person asked for that.
    EXPECT_FALSE(path.constrained);
    monitor.cancel();
    auto after = reports.load();
    g_signal_emit_by_name(gio, "network-changed", TRUE);
    EXPECT_EQ(reports.load(), after);
}

// A metered link is expensive: the builds being played still fill, updates
// wait. Only the person's setting makes it hold all background fill back.
TEST(GioNetworkMonitor, MeteredIsExpensiveAndConstrainedOnlyWhenThePersonSaysSo) {
    struct Case {
        bool available, metered, holds;
        NetworkPath path;
    };
    for (const auto& c : std::vector<Case>{
             {true, false, false, {true, false, false}},
             {true, true, false, {true, false, true}},
             {true, true, true, {true, true, true}},
             {true, false, true, {true, false, false}},
             {false, true, false, {false, false, true}},
         }) {
        SCOPED_TRACE(testing::Message() << c.available << c.metered << c.holds);
        EXPECT_EQ(GioNetworkMonitor::pathOf(c.available, c.metered, c.holds), c.path);
    }
}

}  // namespace
}  // namespace tovren

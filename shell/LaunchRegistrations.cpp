#include "shell/LaunchRegistrations.h"

#include <array>

#include "blocker/desktop/BlockerMessageHandler.h"
#include "calendar/desktop/DesktopCalendarHost.h"
#include "partners/desktop/PartnerMessageHandler.h"
#include "shell/AppDelegate.h"
#include "shell/ShellPageBridges.h"
#include "weather/desktop/SkyLaunch.h"

namespace tovren {
namespace {

bool noStoredPartnerSession(const LaunchFacts& facts) {
    return facts.partnerSession == LaunchFacts::PartnerSession::none;
}
bool onTheInstalledPort(const LaunchFacts& facts) { return facts.port == installedServerPort; }
bool bundleCanNotify(const LaunchFacts& facts) { return facts.bundleCanNotify; }
bool blockerAllowed(const LaunchFacts& facts) { return facts.blockerAllowed; }
// The desktop calendar belongs to the installed application, a development
// build, and a test run that asks for it.
bool calendarAllowed(const LaunchFacts& facts) {
    return (facts.isolated && facts.qaCalendar) || facts.development ||
           (!facts.isolated && facts.appURL == installedServerOrigin);
}

constexpr std::array rows = {
    PageBridgeRow{.slot = PageBridgeSlot::audio,
                  .name = "tovrenAudio",
                  .make = makeAudioPageBridge},
    PageBridgeRow{.slot = PageBridgeSlot::focus,
                  .name = "tovrenFocus",
                  .make = makeFocusPageBridge},
    PageBridgeRow{.slot = PageBridgeSlot::focusWindow,
                  .name = "tovrenFocusWindow",
                  .make = makeFocusWindowPageBridge},
    PageBridgeRow{.slot = PageBridgeSlot::partnerCleanupScript,
                  .registers = noStoredPartnerSession},
    PageBridgeRow{.slot = PageBridgeSlot::pageSecretScript},
    PageBridgeRow{.slot = PageBridgeSlot::sky,
                  .name = "tovrenSky",
                  .replies = true,
                  .refusal = "invalid",
                  .make = [](AppDelegate& delegate) { return SkyLaunch::makePageBridge(delegate); }},
    PageBridgeRow{.slot = PageBridgeSlot::external,
                  .name = "tovrenExternal",
                  .registers = onTheInstalledPort,
                  .make = makeExternalPageBridge},
    PageBridgeRow{.slot = PageBridgeSlot::notify,
                  .name = "tovrenNotify",
                  .replies = true,
                  .refusal = "invalid",
                  .registers = bundleCanNotify,
                  .make = makeNotifyPageBridge},
    PageBridgeRow{.slot = PageBridgeSlot::blocker,
                  .name = "tovrenBlocker",
                  .replies = true,
                  .registers = blockerAllowed,
                  .make = [](AppDelegate& delegate) -> std::shared_ptr<PageMessageHandler> {
                      auto bridge = delegate.blockerBridge();
                      return bridge ? makeBlockerPageBridge(delegate, std::move(bridge)) : nullptr;
                  }},
    PageBridgeRow{.slot = PageBridgeSlot::native,
                  .name = "tovrenNative",
                  .replies = true,
                  .make = [](AppDelegate& delegate) {
                      return makePartnerPageBridge(delegate, delegate.makePartnerBridge());
                  }},
    PageBridgeRow{.slot = PageBridgeSlot::calendar,
                  .name = "tovrenCalendar",
                  .replies = true,
                  .refusal = "invalid",
                  .registers = calendarAllowed,
                  .make = [](AppDelegate& delegate) { return makeCalendarPageBridge(delegate); }},
};

}  // namespace

std::span<const PageBridgeRow> pageBridgeTable() { return rows; }

std::vector<PageBridgeRow> planRegistrations(const LaunchFacts& facts) {
    if (facts.ownership != ServerOwnership::own) return {};
    std::vector<PageBridgeRow> plan;
    for (const PageBridgeRow& row : rows) {
        if (!row.registers || row.registers(facts)) plan.push_back(row);
    }
    return plan;
}

}  // namespace tovren

#include "shell/LaunchRegistrations.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "blocker/desktop/BlockerMessageHandler.h"
#include "partners/desktop/PartnerMessageHandler.h"
#include "shell/AppDelegate.h"
#include "shell/ShellPageBridges.h"

namespace tovren {
namespace {

bool noStoredPartnerSession(const LaunchFacts& facts) {
    return facts.partnerSession == LaunchFacts::PartnerSession::none;
}
bool onTheInstalledPort(const LaunchFacts& facts) { return facts.port == installedServerPort; }
bool bundleCanNotify(const LaunchFacts& facts) { return facts.bundleCanNotify; }
bool blockerAllowed(const LaunchFacts& facts) { return facts.blockerAllowed; }

// The delegate is the one host of the page; the shell's bridges, and the
// blocker's and the partners' over the parts the delegate owns, are made
// over it.
AppDelegate& delegateOf(PageBridgeHost& host) { return static_cast<AppDelegate&>(host); }

// The shell's rows. Weather stands at 60 (weather/desktop) and the calendar
// at 110 (calendar/desktop).
constexpr std::array shellRows = {
    PageBridgeRow{
        .place = 10,
        .slot = "audio",
        .name = "tovrenAudio",
        .make = [](PageBridgeHost& host) { return makeAudioPageBridge(delegateOf(host)); }},
    PageBridgeRow{
        .place = 20,
        .slot = "focus",
        .name = "tovrenFocus",
        .make = [](PageBridgeHost& host) { return makeFocusPageBridge(delegateOf(host)); }},
    PageBridgeRow{
        .place = 30,
        .slot = "focusWindow",
        .name = "tovrenFocusWindow",
        .make = [](PageBridgeHost& host) { return makeFocusWindowPageBridge(delegateOf(host)); }},
    PageBridgeRow{
        .place = 40, .slot = partnerCleanupScriptSlot, .registers = noStoredPartnerSession},
    PageBridgeRow{.place = 50, .slot = pageSecretScriptSlot},
    PageBridgeRow{
        .place = 70,
        .slot = "external",
        .name = "tovrenExternal",
        .registers = onTheInstalledPort,
        .make = [](PageBridgeHost& host) { return makeExternalPageBridge(delegateOf(host)); }},
    PageBridgeRow{
        .place = 80,
        .slot = "notify",
        .name = "tovrenNotify",
        .replies = true,
        .refusal = "invalid",
        .registers = bundleCanNotify,
        .make = [](PageBridgeHost& host) { return makeNotifyPageBridge(delegateOf(host)); }},
    PageBridgeRow{.place = 90,
                  .slot = "blocker",
                  .name = "tovrenBlocker",
                  .replies = true,
                  .registers = blockerAllowed,
                  .make = [](PageBridgeHost& host) -> std::shared_ptr<PageMessageHandler> {
                      auto bridge = delegateOf(host).blockerBridge();
                      return bridge ? makeBlockerPageBridge(host, std::move(bridge)) : nullptr;
                  }},
    PageBridgeRow{.place = 100,
                  .slot = "native",
                  .name = "tovrenNative",
                  .replies = true,
                  .make =
                      [](PageBridgeHost& host) {
                          return makePartnerPageBridge(host, delegateOf(host).makePartnerBridge());
                      }},
};

}  // namespace

// The shell's own rows, registered in its build file as any subsystem's.
std::span<const PageBridgeRow> shellBridgeRows() { return shellRows; }

// Every part's rows, in the build's list of registrations (written by the
// build, tovren_register).
std::vector<std::span<const PageBridgeRow>> registeredPageBridges();

std::span<const PageBridgeRow> pageBridgeTable() {
    static const std::vector<PageBridgeRow> table = [] {
        std::vector<PageBridgeRow> all;
        for (std::span<const PageBridgeRow> part : registeredPageBridges())
            all.insert(all.end(), part.begin(), part.end());
        std::ranges::sort(all, {}, &PageBridgeRow::place);
        for (std::size_t i = 1; i < all.size(); ++i) {
            if (all[i].place == all[i - 1].place) {
                std::fprintf(stderr, "[tovren] two page bridges at place %d\n", all[i].place);
                std::abort();
            }
        }
        return all;
    }();
    return table;
}

std::vector<PageBridgeRow> planRegistrations(const LaunchFacts& facts) {
    if (facts.ownership != ServerOwnership::own) return {};
    std::vector<PageBridgeRow> plan;
    for (const PageBridgeRow& row : pageBridgeTable()) {
        if (!row.registers || row.registers(facts)) plan.push_back(row);
    }
    return plan;
}

}  // namespace tovren

/*
 * Holds the shell's page bridges and user scripts as a compile-time table and merges it with the
 * rows of the other parts into one table sorted by place. planRegistrations() filters that table
 * by the launch's facts, and shellBridgeFactory() finds the factory for a shell slot. The merged
 * table is built on first use and kept until the process ends.
 */
#include "shell/LaunchRegistrations.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "blocker/desktop/BlockerMessageHandler.h"
#include "partners/desktop/PartnerMessageHandler.h"
#include "shell/ShellPageBridges.h"

namespace tovren {
namespace {

bool noStoredPartnerSession(const LaunchFacts& facts) {
    return facts.partnerSession == LaunchFacts::PartnerSession::none;
}
bool onTheInstalledPort(const LaunchFacts& facts) { return facts.port == installedServerPort; }
bool bundleCanNotify(const LaunchFacts& facts) { return facts.bundleCanNotify; }
bool blockerAllowed(const LaunchFacts& facts) { return facts.blockerAllowed; }

// A row of the shell's own: its bridge is made over what the shell lends.
struct ShellBridgeRow {
    PageBridgeRow row;
    // Stays null for the two user script rows, which have no handler to make.
    ShellBridgeFactory make = nullptr;
};

// The shell's rows. Weather stands at 60 (weather/desktop) and the calendar
// at 110 (calendar/desktop).
constexpr std::array shellRows = {
    ShellBridgeRow{{.place = 10, .slot = "audio", .name = "tovrenAudio"}, makeAudioPageBridge},
    ShellBridgeRow{{.place = 20, .slot = "focus", .name = "tovrenFocus"}, makeFocusPageBridge},
    ShellBridgeRow{{.place = 30, .slot = "focusWindow", .name = "tovrenFocusWindow"},
                   makeFocusWindowPageBridge},
    ShellBridgeRow{
        {.place = 40, .slot = partnerCleanupScriptSlot, .registers = noStoredPartnerSession}},
    ShellBridgeRow{{.place = 50, .slot = pageSecretScriptSlot}},
    ShellBridgeRow{{.place = 70,
                    .slot = "external",
                    .name = "tovrenExternal",
                    .registers = onTheInstalledPort},
                   makeExternalPageBridge},
    ShellBridgeRow{{.place = 80,
                    .slot = "notify",
                    .name = "tovrenNotify",
                    .replies = true,
                    .refusal = "invalid",
                    .registers = bundleCanNotify},
                   makeNotifyPageBridge},
    ShellBridgeRow{
        {.place = 90,
         .slot = "blocker",
         .name = "tovrenBlocker",
         .replies = true,
         .registers = blockerAllowed},
        [](ShellBridgeHost& host) -> std::shared_ptr<PageMessageHandler> {
            // The host may have no blocker bridge; the factory then returns null, so its caller
            // must expect a null handler.
            auto bridge = host.blockerBridge();
            return bridge ? makeBlockerPageBridge(host, std::move(bridge)) : nullptr;
        }},
    ShellBridgeRow{{.place = 100, .slot = "native", .name = "tovrenNative", .replies = true},
                   [](ShellBridgeHost& host) {
                       return makePartnerPageBridge(host, host.makePartnerBridge());
                   }},
};

// The table's half of the shell's rows: their factories stay with the shell.
constexpr auto shellTableRows = [] {
    // Sized from shellRows and filled at compile time, so a new shell row is added in one place
    // only. The span from shellBridgeRows() points into this constant.
    std::array<PageBridgeRow, shellRows.size()> rows{};
    for (std::size_t i = 0; i < shellRows.size(); ++i) rows[i] = shellRows[i].row;
    return rows;
}();

}  // namespace

// The shell's own rows, registered in its build file as any subsystem's.
std::span<const PageBridgeRow> shellBridgeRows() { return shellTableRows; }

ShellBridgeFactory shellBridgeFactory(PageBridgeSlot slot) {
    // A script slot and an unknown slot both give null, so null alone does not tell them apart.
    for (const ShellBridgeRow& shell : shellRows) {
        if (shell.row.slot == slot) return shell.make;
    }
    return nullptr;
}

// Every part's rows, in the build's list of registrations (written by the
// build, tovren_register).
std::vector<std::span<const PageBridgeRow>> registeredPageBridges();

std::span<const PageBridgeRow> pageBridgeTable() {
    // Built once, on the first call, and constant afterwards, so the returned span stays valid.
    static const std::vector<PageBridgeRow> table = [] {
        std::vector<PageBridgeRow> all;
        for (std::span<const PageBridgeRow> part : registeredPageBridges())
            all.insert(all.end(), part.begin(), part.end());
        // Parts may hand over their rows in any order; place alone decides. A row at 60 from
        // another part lands between the shell's 50 and 70.
        std::ranges::sort(all, {}, &PageBridgeRow::place);
        for (std::size_t i = 1; i < all.size(); ++i) {
            // After sorting, equal places are neighbours, so comparing each row with the one
            // before finds every duplicate.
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
        // A row without a condition is always registered. On a port other than the installed one,
        // for example, the row at 70 drops out and the others keep their order.
        if (!row.registers || row.registers(facts)) plan.push_back(row);
    }
    return plan;
}

}  // namespace tovren

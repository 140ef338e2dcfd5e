/*
 * Lets a test drive the blocker engine without real time, disk or desktop. Time stands still until
 * the test moves the clock, and the sample session takes its times from that same clock, so the
 * two agree. What is saved in the store comes back from its load, so a second engine built on the
 * same store starts from what the first one left. Requests with a completion are queued and stay
 * unanswered until the test calls them, while the login item, other browsers and helper are
 * answered at once from public fields.
 */
#pragma once
// Test doubles around the blocker bridge: a clock moved by hand, a store in
// memory, and desktop services whose completions the test releases.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "blocker/core/BlockerClock.h"
#include "blocker/core/BlockerDataStore.h"
#include "blocker/core/SessionSnapshot.h"
#include "blocker/desktop/BlockerSystem.h"
#include "blocker/desktop/LoginItemService.h"
#include "support/Iso8601.h"

namespace tovren::blockerfakes {

// Takes the parsed tick count as microseconds, so dividing by 1e6 keeps fractions of a second. A
// text that does not parse throws, rather than giving a test a wrong date.
inline BlockerDate dateOf(const char* iso) {
    const auto t = iso8601::parse(iso);
    if (!t) throw std::invalid_argument(iso);
    return blockerDateFromUnixSeconds(static_cast<double>(t->time_since_epoch().count()) / 1e6);
}

class ManualClock final : public BlockerClock {
public:
    ClockReading now{dateOf("2024-01-01T10:00:00Z"), 1000, "boot-a", "UTC"};
    ClockReading read() override { return now; }
    // Moves both readings by the same amount, as when time really passes. A test that wants the
    // wall clock alone to jump sets now.wall itself.
    void advance(double seconds) {
        now.wall += seconds;
        now.monotonic += seconds;
    }
};

// The page's focus session "s1" in its work phase, started a minute before
// the clock's time with 29 minutes left.
inline SessionSnapshot workingSnapshot(const ManualClock& clock) {
    SessionSnapshot s;
    s.sessionId = "s1";
    s.rev = 1;
    s.phase = SessionSnapshot::Phase::work;
    s.taskTitle = "Write";
    s.startAt = clock.now.wall - 60;
    s.endsAt = clock.now.wall + 1740;
    // Must equal endsAt minus the clock's time: at 10:00:00 the session runs from 09:59:00 to
    // 10:29:00, which leaves 1740 seconds.
    s.remainingSec = 1740;
    return s;
}

class MemoryStore final : public BlockerDataStore {
public:
    std::optional<std::string> document;
    bool failSave = false;
    std::optional<std::string> load() override { return document; }
    void save(std::string_view bytes) override {
        // Throws before the assignment, so a failed save leaves the earlier document in place.
        if (failSave) throw std::runtime_error("disk full");
        document = std::string(bytes);
    }
    void backup(std::string_view, const std::string&) override {}
};

// Holds every completion until the test calls it (as often as it likes).
class HeldSystem final : public BlockerSystem {
public:
    std::vector<std::function<void(std::vector<BrowserPermission>)>> browserCalls;
    std::vector<std::pair<SupportedBrowser, std::function<void(std::string)>>> permissionCalls;
    std::vector<std::function<void(std::vector<ScannedApp>)>> scanCalls;
    std::vector<std::string> others;
    LoginItemStatus login = LoginItemStatus::notRegistered;
    int loginItemsOpened = 0;
    std::optional<DesktopHelperReport> helper;

    void browsers(std::function<void(std::vector<BrowserPermission>)> completion) override {
        browserCalls.push_back(std::move(completion));
    }
    std::vector<std::string> otherBrowsers() override { return others; }
    void requestPermission(SupportedBrowser browser,
                           std::function<void(std::string)> completion) override {
        permissionCalls.emplace_back(browser, std::move(completion));
    }
    void scanApps(std::function<void(std::vector<ScannedApp>)> completion) override {
        scanCalls.push_back(std::move(completion));
    }
    std::string openAtLoginStatus() override { return OpenAtLogin::word(login); }
    std::string setOpenAtLogin(bool on) override {
        login = on ? LoginItemStatus::enabled : LoginItemStatus::notRegistered;
        return OpenAtLogin::word(login);
    }
    void openLoginItems() override { ++loginItemsOpened; }
    std::optional<DesktopHelperReport> desktopHelper() override { return helper; }
};

}  // namespace tovren::blockerfakes

/*
 * Wires one launch's calendar mirroring together. The state file and calendar title are derived
 * from the launch settings, and a bridge is built from them with a store adapter factory, a disk
 * store and a serial queue. Page messages then enter through the returned handler, and answers go
 * back through its reply callback. In the other direction, store changes, navigation, window
 * activation, waking and zone changes reach the bridge through callbacks that hold it weakly, and
 * the bridge pokes the page through the host.
 */
#include "calendar/desktop/DesktopCalendarHost.h"

#include <nlohmann/json.hpp>

#include "calendar/desktop/CalendarStoreError.h"
#include "calendar/desktop/DeviceIdentity.h"
#include "calendar/desktop/EdsCalendarAdapter.h"
#include "calendar/desktop/EdsChangeWatcher.h"
#include "calendar/engine/CalendarFileStore.h"
#include "guards/PageBridgeHost.h"
#include "platform/GLibMainQueue.h"
#include "settings/AppSettings.h"
#include "support/AppDataFolder.h"
#include "support/Log.h"
#include "support/SerialQueue.h"

namespace tovren {

std::filesystem::path calendarStateFile(const std::optional<std::filesystem::path>& dataDir) {
    // An empty path counts as no folder; joined as it is, it would give the relative
    // "calendar/calendar.json", which depends on the working directory.
    if (dataDir && !dataDir->empty()) return *dataDir / "calendar" / "calendar.json";
    return applicationDataFolder() / "calendar.json";
}

std::string calendarTitleFor(bool isolatedCalendarTest, bool development,
                             const std::optional<std::filesystem::path>& dataDir) {
    if (isolatedCalendarTest) {
        std::string last = "unknown";
        if (dataDir && !dataDir->empty()) {
            auto path = *dataDir;
            // A trailing slash leaves the filename empty: "/tmp/run7/" first becomes "/tmp/run7",
            // so the title ends in "run7" either way.
            if (!path.has_filename()) path = path.parent_path();
            last = path.filename().string();
        }
        return "Tovren QA " + last;
    }
    return development ? "Tovren DEV" : "Tovren";
}

std::shared_ptr<CalendarBridge> makeDesktopCalendarBridge(const std::string& allowedOrigin,
                                                          const std::string& calendarTitle,
                                                          const std::filesystem::path& stateFile,
                                                          Queue& mainQueue) {
    CalendarBridge::Setup setup;
    // The title is captured by value because the factory can be called after this function has
    // returned, when the reference parameter may be gone.
    setup.adapterFactory = [calendarTitle]() -> std::shared_ptr<CalendarAdapter> {
        return std::make_shared<EdsCalendarAdapter>(calendarTitle);
    };
    setup.fileStore = std::make_shared<DiskCalendarFileStore>(stateFile);
    setup.hardwareUuid = deviceIdentity("/etc/machine-id", stateFile.parent_path());
    setup.allowedOrigin = allowedOrigin;
    setup.calendarTitle = calendarTitle;
    // A plain pointer, so the setup does not keep the main queue alive; the caller's queue has to
    // outlast its use by the bridge.
    setup.mainQueue = &mainQueue;
    setup.calendarQueue = std::make_shared<SerialQueue>("com.quelvarion.tovren.calendar");
    return CalendarBridge::make(std::move(setup));
}

SystemChangeMonitor::Handlers calendarRefreshHandlers(std::weak_ptr<CalendarBridge> bridge) {
    // Both handlers share this closure. Once the bridge is gone, the lock yields null and a late
    // event does nothing.
    auto refresh = [bridge] {
        if (auto held = bridge.lock()) held->refresh();
    };
    SystemChangeMonitor::Handlers handlers;
    handlers.woke = refresh;
    handlers.timeZoneChanged = refresh;
    return handlers;
}

std::shared_ptr<PageMessageHandler> makeCalendarPageBridge(PageBridgeHost& host) {
    const AppSettings& settings = host.settings();
    auto bridge = makeDesktopCalendarBridge(
        host.appOrigin(),
        calendarTitleFor(settings.flags.isolated && settings.flags.calendar, host.development(),
                         settings.dataDir),
        calendarStateFile(settings.dataDir), GLibMainQueue::main());
    // Both callbacks capture the host by reference, so it must still exist whenever the bridge
    // calls them.
    bridge->attachPage([&host] { return host.currentPageURL(); },
                       [&host](std::int64_t n) {
                           // The number travels as text, 42 as "42", and the script converts it
                           // back. With `?.` a page that has not defined the function ignores the
                           // poke.
                           host.callPage("window.__tovrenCalendarPoke?.(Number(n));",
                                         {{"n", std::to_string(n)}}, [](auto) {});
                       });
    // Outside changes of the calendar store poke the page. On a desktop the
    // store's registry already runs, so this costs milliseconds. The watcher
    // lives as long as the host's handlers.
    std::shared_ptr<EdsChangeWatcher> watcher;
    // A failure here leaves `watcher` null and the bridge still works with its other refresh
    // triggers. The missing-store case must be caught first, since it also derives from
    // std::exception.
    try {
        watcher = std::make_shared<EdsChangeWatcher>([weak = std::weak_ptr(bridge)] {
            if (const auto held = weak.lock()) held->storeChanged();
        });
    } catch (const CalendarStoreMissing&) {
        // Said once, in start-up's line on the desktop's missing services.
    } catch (const std::exception& error) {
        logLine(std::string("calendar changes are not watched: ") + error.what());
    }
    host.onNavigationStarted([weak = std::weak_ptr(bridge)] {
        if (const auto held = weak.lock()) held->navigationStarted();
    });
    // The application becoming active brings the calendar up to date, as do
    // waking and time-zone changes.
    host.onWindowActive([weak = std::weak_ptr(bridge), watcher] {
        if (const auto held = weak.lock()) held->refresh();
    });
    host.watchSystemChanges(calendarRefreshHandlers(bridge));
    // The callbacks above hold only weak references, so the strong one moves into the handler,
    // last, after every other use of `bridge`.
    return std::make_shared<CalendarPageHandler>(std::move(bridge));
}

void CalendarPageHandler::receive(const PageMessage& message, PageReplyCallback reply) {
    bridge_->receive(
        message.body, message.frame.isMainFrame, message.frame.origin,
        [reply = std::move(reply)](std::optional<Json> result, std::optional<std::string> error) {
            // A result takes precedence over an error; with neither, the page still gets a failure
            // reading "problem".
            if (result) {
                reply(PageReply::success(std::move(*result)));
            } else {
                reply(PageReply::failure(error.value_or("problem")));
            }
        });
}

}  // namespace tovren

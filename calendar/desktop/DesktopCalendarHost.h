#pragma once
// The calendar bridge as the application builds it: the desktop calendar
// store (Evolution Data Server), the state file in the data folder, the
// machine identity, its own serial queue, and the page handler the web view
// registers as "tovrenCalendar".
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "calendar/desktop/CalendarBridge.h"
#include "guards/PageMessage.h"
#include "platform/SystemChangeMonitor.h"

namespace tovren {

class PageBridgeHost;

// <dataDir>/calendar/calendar.json with a data folder of the run's own
// (TOVREN_DATA_DIR), else calendar.json in the application's data folder.
std::filesystem::path calendarStateFile(const std::optional<std::filesystem::path>& dataDir);

// The calendar title for a launch: "Tovren QA <last part of dataDir>" (or
// "unknown") for an isolated calendar test, "Tovren DEV" on the development
// channel, else "Tovren".
std::string calendarTitleFor(bool isolatedCalendarTest, bool development,
                             const std::optional<std::filesystem::path>& dataDir);

std::shared_ptr<CalendarBridge> makeDesktopCalendarBridge(const std::string& allowedOrigin,
                                                          const std::string& calendarTitle,
                                                          const std::filesystem::path& stateFile,
                                                          Queue& mainQueue);

// What brings the calendar up to date besides outside store changes: the
// machine waking and the time zone changing each refresh the bridge (the
// shell adds the application becoming active). A clock set or a new day
// changes nothing the engine reads from the store.
SystemChangeMonitor::Handlers calendarRefreshHandlers(std::weak_ptr<CalendarBridge> bridge);

// The page bridge "tovrenCalendar" of this launch over its host: the bridge
// over the desktop store, kept up to date by outside store changes, wake and
// zone changes and the window becoming active, and poking the page when the
// calendar changed.
std::shared_ptr<PageMessageHandler> makeCalendarPageBridge(PageBridgeHost& host);

// The page's messages into the bridge.
class CalendarPageHandler final : public PageMessageHandler {
public:
    explicit CalendarPageHandler(std::shared_ptr<CalendarBridge> bridge)
        : bridge_(std::move(bridge)) {}
    void receive(const PageMessage& message, PageReplyCallback reply) override;

private:
    std::shared_ptr<CalendarBridge> bridge_;
};

}  // namespace tovren

#pragma once
// Tells when anything in the desktop calendar store changes: events added,
// changed or removed in any calendar (by this application or by another
// client), and calendars added or removed. Signals arrive on the main
// context of the thread that made the watcher, which must run it. When the
// calendar factory ends, the calendars are opened again in a new one; what
// may have changed meanwhile is reported once they are.
#include <functional>
#include <memory>
#include <string>

namespace tovren {

class EdsChangeWatcher {
public:
    // Throws CalendarStoreError when the source registry cannot be reached,
    // CalendarStoreMissing when the bus cannot start it at all.
    explicit EdsChangeWatcher(std::function<void()> changed);
    ~EdsChangeWatcher();
    EdsChangeWatcher(const EdsChangeWatcher&) = delete;
    EdsChangeWatcher& operator=(const EdsChangeWatcher&) = delete;

    // Whether changes of the calendar are reported yet: its view has read
    // what the calendar held when it opened. Whatever changed before that is
    // part of that first read, not a change. False again while the calendar
    // is being opened anew after its factory ended.
    bool watching(const std::string& calendarId) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tovren

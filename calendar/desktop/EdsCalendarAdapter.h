#pragma once
// The calendar engine's store over Evolution Data Server: the calendars that
// GNOME Calendar, Evolution and the online accounts share.
//
// Mapping onto EDS:
// - a calendar is an ESource with the calendar extension; its account is the
//   source's parent (for example "local-stub" for calendars on this
//   computer, a collection for an online account);
// - an item id is "<source uid>/<iCalendar UID>", the external identifier
//   the iCalendar UID; every occurrence of a repeating event shares them;
// - only calendars of the "local" backend are places for the application's
//   own calendar ("local" in sourcesForWriting; EDS has no iCloud);
// - EDS has no transaction: upsert() and remove() are staged here and
//   written by commit(), which undoes what it wrote when a later write fails;
// - times are local times of the system's zone where they keep their
//   instants, UTC where they would not (on the days the clocks change);
// - the open calendars live in the calendar factory: when it ends, they are
//   opened again on the next call.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "calendar/engine/CalendarAdapter.h"

namespace tovren {

class EdsCalendarAdapter final : public CalendarAdapter {
public:
    // Connects to the source registry on the session bus; throws
    // CalendarStoreError when it cannot be reached.
    explicit EdsCalendarAdapter(std::string calendarTitle);
    ~EdsCalendarAdapter() override;
    EdsCalendarAdapter(const EdsCalendarAdapter&) = delete;
    EdsCalendarAdapter& operator=(const EdsCalendarAdapter&) = delete;

    std::string createEvent(const std::string& calendarId, const std::string& title,
                            SystemTime start, SystemTime end) override;
    std::string updateEvent(const std::string& itemId, const std::string& calendarId,
                            const std::string& identity, const std::string& title, SystemTime start,
                            SystemTime end) override;
    void deleteEvent(const std::string& itemId, const std::string& calendarId,
                     const std::string& identity) override;

    CalendarAccess access() override;
    void requestAccess(std::function<void()> completion) override;
    void reset() override;

    std::vector<MacCalendar> calendars() override;
    std::vector<RawEventRecord> events(SystemTime from, SystemTime to,
                                       const std::vector<std::string>& calendarIds) override;
    std::optional<RawEventRecord> resolveItem(const std::string& itemId) override;
    std::vector<RawEventRecord> events(const std::string& externalUid) override;

    std::string calendarForWriting(const std::string& sourceId,
                                   const std::optional<std::string>& preferredId,
                                   bool registered) override;
    std::map<std::string, std::string> sourcesForWriting() override;

    std::string upsert(const std::optional<std::string>& itemId, const std::string& calendarId,
                       const std::string& mark, const std::string& ownerDeviceId,
                       const MirrorValues& values) override;
    void remove(const std::string& itemId, const std::string& calendarId, const std::string& mark,
                const std::string& ownerDeviceId) override;
    void commit() override;

    std::string focus(const std::string& calendarId, const std::string& mark,
                      const std::string& ownerDeviceId, const std::string& title, SystemTime start,
                      SystemTime end) override;
    void removeCalendarIfEmpty(const std::string& calendarId) override;
    std::vector<std::string> ownMarkedIDs(
        const std::string& calendarId, const std::string& deviceId,
        const std::map<std::string, std::string>& identities) override;
    void deleteOwn(const std::string& itemId, const std::string& calendarId,
                   const std::string& deviceId, const std::string& identity) override;
    void takeOver(const std::string& itemId, const std::string& calendarId,
                  const std::string& identity, const Mark& from, const Mark& to) override;

private:
    struct Store;
    std::unique_ptr<Store> store_;
};

}  // namespace tovren

#pragma once
// Facts about the machine the weather engine reads without asking the system
// directly: the machine's current time zone, kept fresh when it changes, and
// the preferred temperature unit. (The clock is support/Clock.h.)
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tovren {

// Where time-zone change notices come from. A subscription lasts as long as
// its token; the notice may run on any thread.
class SkyZoneNotices {
public:
    virtual ~SkyZoneNotices() = default;
    virtual std::shared_ptr<void> subscribe(std::function<void()> notice) = 0;
};

class SkyTimeZoneWatcher : public std::enable_shared_from_this<SkyTimeZoneWatcher> {
public:
    using Read = std::function<std::string()>;
    // The machine's zone as the system names it now.
    static std::string systemRead();

    // Reads the identifier once, then re-reads it on every notice (none:
    // only refresh() re-reads it).
    static std::shared_ptr<SkyTimeZoneWatcher> make(SkyZoneNotices* notices, Read read);

    // The current identifier, copied under the lock.
    std::string identifier() const;
    // The identifier when it names a known zone, else the system's zone.
    std::string zone() const;
    // Re-reads the identifier now.
    void refresh();

private:
    explicit SkyTimeZoneWatcher(Read read);
    mutable std::mutex lock_;
    std::string current_;
    Read read_;
    std::shared_ptr<void> observer_;
};

namespace SkyUnits {
// "F" for a locale whose measurement system is the US one (en_US, for
// example), else "C". The locale name as in LANG ("en_US.UTF-8").
std::string temperatureUnit(const std::string& localeName);
// For this process: LC_ALL, else LC_MEASUREMENT, else LANG (the first that is
// set and not empty), computed afresh on every call.
std::string macTemperatureUnit();
}  // namespace SkyUnits

}  // namespace tovren

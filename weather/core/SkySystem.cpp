/*
 * Holds a cached time zone name that change notices refresh, and derives the temperature unit from
 * the process's locale variables. The watcher reads once when made, then again on each notice or
 * refresh call, and a mutex guards the cached name between threads. The unit has no cache and is
 * worked out on each call.
 */
#include "weather/core/SkySystem.h"

#include <unicode/ulocdata.h>

#include "support/Environment.h"
#include "support/SystemTimeZone.h"
#include "support/ZonedCalendar.h"

namespace tovren {

std::string SkyTimeZoneWatcher::systemRead() { return systemTimeZoneName(); }

SkyTimeZoneWatcher::SkyTimeZoneWatcher(Read read) : read_(std::move(read)) {}

std::shared_ptr<SkyTimeZoneWatcher> SkyTimeZoneWatcher::make(SkyZoneNotices* notices, Read read) {
    std::shared_ptr<SkyTimeZoneWatcher> watcher(new SkyTimeZoneWatcher(std::move(read)));
    // The first read comes before the subscription, so no notice can touch the value yet and no
    // lock is needed.
    watcher->current_ = watcher->read_();
    if (notices) {
        // The watcher owns the subscription token, so a strong pointer in the notice could keep
        // the watcher alive through its own token. With the weak one, a notice after its end does
        // nothing.
        std::weak_ptr<SkyTimeZoneWatcher> weak = watcher;
        watcher->observer_ = notices->subscribe([weak] {
            if (auto held = weak.lock()) held->refresh();
        });
    }
    return watcher;
}

std::string SkyTimeZoneWatcher::identifier() const {
    std::lock_guard guard(lock_);
    return current_;
}

std::string SkyTimeZoneWatcher::zone() const {
    // One copy is both tested and returned, so a refresh in between cannot swap in an untested
    // name.
    std::string id = identifier();
    return zoned::isKnownZone(id) ? id : systemRead();
}

void SkyTimeZoneWatcher::refresh() {
    // A slow read never holds up readers of the current value.
    std::string value = read_();
    std::lock_guard guard(lock_);
    current_ = std::move(value);
}

namespace SkyUnits {

std::string temperatureUnit(const std::string& localeName) {
    // "en_US.UTF-8@euro" -> "en_US"
    std::string name = localeName.substr(0, localeName.find_first_of(".@"));
    // "C.UTF-8" has been cut to "C" by now and is answered without asking ICU.
    if (name.empty() || name == "C" || name == "POSIX") return "C";
    UErrorCode status = U_ZERO_ERROR;
    const UMeasurementSystem system = ulocdata_getMeasurementSystem(name.c_str(), &status);
    // A failed lookup and every system other than the US one, the UK one included, give "C".
    return U_SUCCESS(status) && system == UMS_US ? "F" : "C";
}

std::string macTemperatureUnit() {
    for (const char* name : {"LC_ALL", "LC_MEASUREMENT", "LANG"}) {
        // An empty variable is passed over, but the first one with text decides alone:
        // LC_MEASUREMENT=de_DE.UTF-8 gives "C" even when LANG is en_US.UTF-8.
        if (auto value = environmentValue(name); value && !value->empty()) {
            return temperatureUnit(*value);
        }
    }
    return "C";
}

}  // namespace SkyUnits
}  // namespace tovren

#include "calendar/desktop/EdsComponentParts.h"

#include <libecal/libecal.h>

#include <chrono>

#include "platform/GObjectPtr.h"

namespace tovren::eds {

std::string takeErrorText(GError* error, const std::string& what) {
    std::string message = what;
    if (error) {
        message += ": ";
        message += error->message;
        g_error_free(error);
    }
    return message;
}

std::time_t toTimeT(SystemTime t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

SystemTime fromTimeT(std::time_t t) { return SystemTime(std::chrono::seconds(t)); }

std::string str(const char* value) { return value ? value : ""; }

std::optional<Item> splitItem(const std::string& itemId) {
    const auto slash = itemId.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == itemId.size()) return {};
    return Item{itemId.substr(0, slash), itemId.substr(slash + 1)};
}

void setTimes(ICalComponent* component, SystemTime start, SystemTime end, ICalTimezone* zone) {
    if (!zone) zone = i_cal_timezone_get_utc_timezone();
    GObjectPtr<ICalTime> s(i_cal_time_new_from_timet_with_zone(toTimeT(start), 0, zone));
    GObjectPtr<ICalTime> e(i_cal_time_new_from_timet_with_zone(toTimeT(end), 0, zone));
    // The conversion gives local times but leaves them marked as UTC.
    i_cal_time_set_timezone(s.get(), zone);
    i_cal_time_set_timezone(e.get(), zone);
    i_cal_component_set_dtstart(component, s.get());
    i_cal_component_set_dtend(component, e.get());
}

std::time_t instantOf(ICalTime* time, ICalTimezone* fallback) {
    ICalTimezone* utc = i_cal_timezone_get_utc_timezone();
    if (i_cal_time_is_utc(time)) return i_cal_time_as_timet_with_zone(time, utc);
    if (ICalTimezone* own = i_cal_time_get_timezone(time))
        return i_cal_time_as_timet_with_zone(time, own);
    return i_cal_time_as_timet_with_zone(time, fallback ? fallback : utc);
}

}  // namespace tovren::eds

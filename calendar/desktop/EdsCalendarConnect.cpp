#include "calendar/desktop/EdsCalendarConnect.h"

#include <libecal/libecal.h>

#include <algorithm>

namespace tovren::eds {

GObjectPtr<ECalClient> connectCalendar(ESource* source, GError** error,
                                       std::chrono::milliseconds patience) {
    using std::chrono::milliseconds;
    const auto end = std::chrono::steady_clock::now() + patience;
    // The factory tells nobody when it has heard of a source: the open
    // itself is the sign, asked again at a growing pace.
    milliseconds pause(10);
    for (;;) {
        GError* failure = nullptr;
        // (guint32)-1: wait as long as the backend needs to open; a local
        // calendar never reports being "connected" to a server.
        EClient* opened = e_cal_client_connect_sync(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS,
                                                    static_cast<guint32>(-1), nullptr, &failure);
        if (opened) return GObjectPtr<ECalClient>(E_CAL_CLIENT(opened));
        const bool notYetKnown = g_error_matches(failure, G_IO_ERROR, G_IO_ERROR_NOT_FOUND);
        if (!notYetKnown || std::chrono::steady_clock::now() + pause > end) {
            g_propagate_error(error, failure);
            return {};
        }
        g_error_free(failure);
        g_usleep(static_cast<gulong>(std::chrono::microseconds(pause).count()));
        pause = std::min(pause * 2, milliseconds(200));
    }
}

}  // namespace tovren::eds

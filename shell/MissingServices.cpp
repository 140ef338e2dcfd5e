/*
 * Turns the probed state of the desktop's services into one log line, on a detached thread when
 * asked through reportInBackground().
 */
#include "shell/MissingServices.h"

#include <thread>

#include "support/Log.h"

namespace tovren::MissingServices {

std::optional<std::string> note(const DesktopServices& services) {
    const struct {
        bool present;
        const char* off;
    } features[] = {
        {services.calendarStore, "calendar mirroring is off (evolution-data-server)"},
        {services.accessibilityBus,
         "browser tabs are not checked while blocking (the accessibility bus, at-spi2-core)"},
        {services.secretService,
         "the Google account and the partner sign-in cannot be kept (a Secret Service such as "
         "gnome-keyring)"},
        {services.location, "the weather cannot locate this computer (geoclue-2.0)"},
        {services.applicationTool,
         "the desktop entry's \"Stop Blocking\" action does nothing (gapplication, "
         "libglib2.0-bin)"},
    };
    std::string line;
    for (const auto& feature : features) {
        if (feature.present) continue;
        // The first missing feature brings the introduction, later ones a separator. With two
        // missing, the line reads "without some of the desktop's services: A; B".
        line += line.empty() ? "without some of the desktop's services: " : "; ";
        line += feature.off;
    }
    if (line.empty()) return std::nullopt;
    return line;
}

void reportInBackground() {
    // The session's location is read on the calling thread, before the new one starts; the closure
    // owns it, since the detached thread outlives this call.
    std::thread([where = DesktopServices::Where::thisSession()] {
        if (const auto line = note(DesktopServices::probe(where))) logLine(*line);
    }).detach();
}

}  // namespace tovren::MissingServices

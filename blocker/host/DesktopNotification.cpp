/*
 * Logs a notice, then sends it over the default application's bus connection, remembering the
 * service's number for each id so that a later notice can replace the earlier one.
 */
#include "blocker/host/DesktopNotification.h"

#include <gio/gio.h>

#include <map>

#include "platform/DesktopNotifications.h"
#include "support/Log.h"

namespace tovren {

void sendDesktopNotification(const std::string& id, const std::string& title,
                             const std::string& body) {
    logLine("blocker: " + title + ": " + body);
    GApplication* application = g_application_get_default();
    // A remote instance only forwards to the primary process, so like an unregistered one it stops
    // here, with the log line already written.
    if (!application || !g_application_get_is_registered(application) ||
        g_application_get_is_remote(application))
        return;
    GDBusConnection* bus = g_application_get_dbus_connection(application);
    if (!bus) return;
    // The service's number of the one shown last under each id (main thread).
    static std::map<std::string, std::uint32_t> shown;
    const auto last = shown.find(id);
    DesktopNotifications::Notice notice;
    notice.title = title;
    notice.body = body;
    notice.high = true;
    // Number 0 asks for a new notification; a remembered number asks the service to replace that
    // one.
    DesktopNotifications::notify(
        bus, notice, last == shown.end() ? 0 : last->second,
        [id, notice](GDBusConnection* bus, const DesktopNotifications::Answer& answer) {
            // The number is kept for the next call with this id. GTK's way is tried only when no
            // number came and the answer is not late.
            if (answer.number)
                shown[id] = *answer.number;
            else if (!answer.late)
                DesktopNotifications::addThroughGtk(bus, id, notice);
        });
}

}  // namespace tovren

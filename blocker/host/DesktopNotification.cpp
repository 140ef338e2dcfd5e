#include "blocker/host/DesktopNotification.h"

#include <gio/gio.h>

#include "platform/GObjectPtr.h"
#include "support/Log.h"

namespace tovren {

void sendDesktopNotification(const std::string& id, const std::string& title,
                             const std::string& body) {
    logLine("blocker: " + title + ": " + body);
    GApplication* application = g_application_get_default();
    if (!application || !g_application_get_is_registered(application) ||
        g_application_get_is_remote(application))
        return;
    GObjectPtr<GNotification> notification(g_notification_new(title.c_str()));
    g_notification_set_body(notification.get(), body.c_str());
    g_notification_set_priority(notification.get(), G_NOTIFICATION_PRIORITY_HIGH);
    g_application_send_notification(application, id.c_str(), notification.get());
}

}  // namespace tovren

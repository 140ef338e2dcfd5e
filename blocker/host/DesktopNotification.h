#pragma once
// Tells the person something through the desktop's notifications while
// blocking runs, under Tovren's one desktop identity whatever port the copy
// runs on (DesktopNotifications): freedesktop's notification service, else
// GTK's; a later one with the same id replaces it. Every one is said in the
// log as well, and only there when the process has no registered
// application. Main thread.
#include <string>

namespace tovren {

void sendDesktopNotification(const std::string& id, const std::string& title,
                             const std::string& body);

}  // namespace tovren

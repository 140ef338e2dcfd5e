#pragma once
// Tells the person something through the desktop's notifications while
// blocking runs: a GNotification of the application (GApplication's default
// instance), so that the desktop shows it under Tovren's name; a later one
// with the same id replaces it. Every one is said in the log as well, and
// only there when the process has no registered application. Main thread.
#include <string>

namespace tovren {

void sendDesktopNotification(const std::string& id, const std::string& title,
                             const std::string& body);

}  // namespace tovren

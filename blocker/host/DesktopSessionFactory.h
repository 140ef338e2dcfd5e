#pragma once
// Makes the desktop back-end the blocker host talks to: gathers the facts
// (session type, desktop names, the X display, what answers on the session
// bus and the Wayland display), chooses with chooseDesktopBackend and says
// in one log line which back-end it uses. Called when blocking starts,
// never before: the GNOME back-end installs its extension when made.
#include <memory>

#include "blocker/host/DesktopBackendChoice.h"

namespace tovren {

class DesktopSession;

DesktopFacts gatherDesktopFacts();

// The back-end for `backend`; kinds not built here make a session that sees
// nothing.
std::unique_ptr<DesktopSession> makeDesktopSessionFor(DesktopBackend backend);

std::unique_ptr<DesktopSession> makeDesktopSession();

}  // namespace tovren

#pragma once
// The one line Tovren writes at start when the desktop lacks services it
// runs without: what is off, and the Debian package that brings it back
// (Tovren's package recommends each of them).
#include <optional>
#include <string>

#include "platform/DesktopServices.h"

namespace tovren::MissingServices {

// Nothing when every service is there.
std::optional<std::string> note(const DesktopServices& services);

// Asks this session's buses on a thread of its own, so that start-up does
// not wait for them, and writes the note to the log when something is
// missing.
void reportInBackground();

}  // namespace tovren::MissingServices

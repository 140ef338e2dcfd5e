#pragma once
// Tests build the server's settings a field at a time; the application's
// settings are shared read-only, so an edit goes to a fresh copy that then
// replaces them. Declared only: a test that edits includes AppSettings.h
// itself, so the rest do not recompile for a new setting.
#include "server/ServerSettings.h"

namespace tovren::servertest {

// The application's settings of `settings`, made its own and editable. The
// reference is for the next few assignments only: the copy may be shared
// again once `settings` is copied.
AppSettings& editApp(ServerSettings& settings);

}  // namespace tovren::servertest

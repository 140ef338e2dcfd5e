#pragma once
// Tests build the server's settings a field at a time; the application's
// settings are shared read-only, so an edit goes to a fresh copy that then
// replaces them.
#include <memory>

#include "server/ServerSettings.h"
#include "settings/AppSettings.h"

namespace tovren::servertest {

// The application's settings of `settings`, made its own and editable. The
// reference is for the next few assignments only: the copy may be shared
// again once `settings` is copied.
inline AppSettings& editApp(ServerSettings& settings) {
    auto copy = std::make_shared<AppSettings>(settings.app ? *settings.app : AppSettings{});
    AppSettings& edited = *copy;
    settings.app = std::move(copy);
    return edited;
}

}  // namespace tovren::servertest

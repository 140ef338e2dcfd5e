/*
 * Replaces settings.app with a fresh copy, or defaults when null, so edits through the returned
 * reference leave other holders unchanged.
 */
#include "server/tests/EditApp.h"

#include <memory>

#include "settings/AppSettings.h"

namespace tovren::servertest {

AppSettings& editApp(ServerSettings& settings) {
    auto copy = std::make_shared<AppSettings>(settings.app ? *settings.app : AppSettings{});
    AppSettings& edited = *copy;
    settings.app = std::move(copy);
    return edited;
}

}  // namespace tovren::servertest

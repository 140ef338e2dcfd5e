#pragma once
// What an in-process shell test starts as start-up would: the settings of a
// private test folder, the local server on the bundle's web folder, the
// launch context the delegate is given and its registered application.
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gio/gio.h>

#include "settings/AppSettings.h"
#include "shell/AppDelegate.h"
#include "testkit/ScopedVariable.h"

typedef struct _GtkApplication GtkApplication;

namespace tovren {
class PackStream;
class StaticServer;
}  // namespace tovren

namespace tovren::test {

// The settings of a test in `folder`: free ports (no agent daemon answers
// there), the data folder "data", and private XDG state and data homes
// ("state", "share") set in the environment for as long as `variables` holds
// them, since the web engine reads them there too. The folders are made.
AppSettings shellTestSettings(const std::filesystem::path& folder,
                              std::list<testkit::ScopedVariable>& variables);

// A desktop of the test's own in `folder` for a test that reads installed
// apps or desktop settings: XDG_CONFIG_HOME ("config") and in-memory
// GSettings set in `variables`, the folders "config" and
// "share/applications" made, and there a desktop entry for each installed
// app (id, name) in `apps`.
void useTestDesktop(const std::filesystem::path& folder,
                    std::list<testkit::ScopedVariable>& variables,
                    const std::vector<std::pair<std::string, std::string>>& apps = {});

// The address of the local server of `settings`.
std::string appURLOf(const AppSettings& settings);

// The local server on settings.port with the page secret `secret`, serving
// the bundle's web folder as in an ordinary launch whatever test-run flags the
// settings carry, with the sound pack engine `packs` (none when null); null
// unless it was built and owns its port.
std::unique_ptr<StaticServer> startShellServer(const AppSettings& settings,
                                               const std::string& secret,
                                               std::shared_ptr<PackStream> packs = nullptr);

// What start-up hands the delegate for a window on that server (`server` may
// be null: none answers yet): the settings given, the waiting page, the
// bundle's page-message extension, and links that leave the application
// opened nowhere.
LaunchContext shellLaunchContext(const AppSettings& settings, const std::string& secret,
                                 StaticServer* server);

// A GtkApplication with a fresh id under `idPrefix` and `flags`, the
// delegate installed and the application registered; the caller finishes the
// launch.
GtkApplication* registerApplication(AppDelegate& delegate, const std::string& idPrefix,
                                    GApplicationFlags flags = G_APPLICATION_NON_UNIQUE);

}  // namespace tovren::test

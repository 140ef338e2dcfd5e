/*
 * Builds the pieces a GUI test needs to launch the shell against a local server of its own. The
 * settings come first, since their ports and folders feed both the server and the launch context;
 * the context then takes the running server and the same page secret, and the delegate made from
 * it is registered with an application. The caller owns the results and keeps the server alive
 * while a delegate uses it.
 */
#include "ShellLaunch.h"

#include <gtk/gtk.h>

#include "app/server/ServerSettings.h"
#include "app/server/StaticServer.h"
#include "app/shell/WaitingPage.h"
#include "support/Crypto.h"
#include "testkit/FreePort.h"

namespace tovren::test {

namespace fs = std::filesystem;

namespace {

const fs::path kBundle = TOVREN_TEST_BUNDLE;
const std::string kSidecarToken(64, 'b');

}  // namespace

AppSettings shellTestSettings(const fs::path& folder,
                              std::list<testkit::ScopedVariable>& variables) {
    AppSettings settings;
    settings.port = testkit::freePort();
    settings.agentPort = testkit::freePort();
    settings.dataDir = folder / "data";
    // The variables live in the caller's list, so the environment stays changed for as long as the
    // caller keeps that list.
    variables.emplace_back("XDG_STATE_HOME", (folder / "state").string());
    variables.emplace_back("XDG_DATA_HOME", (folder / "share").string());
    for (const char* name : {"data", "state", "share"}) fs::create_directories(folder / name);
    return settings;
}

std::string appURLOf(const AppSettings& settings) {
    return "http://127.0.0.1:" + std::to_string(settings.port);
}

std::unique_ptr<StaticServer> startShellServer(const AppSettings& settings,
                                               const std::string& secret) {
    ServerSettings serverSettings;
    serverSettings.app = settings;
    // The server runs with default flags whatever the test has set; the launch context keeps the
    // flags from `settings`.
    serverSettings.app.flags = LaunchFlags{};
    auto server = StaticServer::make(kBundle / "Contents" / "Resources" / "dist", secret,
                                     kSidecarToken, makeUuid(), serverSettings);
    // Null covers both a server that could not be made and one that did not become the owner of
    // its port, so a caller has one thing to check.
    if (!server || server->start() != ServerOwnership::own) return nullptr;
    return server;
}

LaunchContext shellLaunchContext(const AppSettings& settings, const std::string& secret,
                                 StaticServer* server) {
    LaunchContext context;
    context.appURL = appURLOf(settings);
    context.offlineHtml = WaitingPage::html(context.appURL);
    context.ownership = ServerOwnership::own;
    context.pageSecret = secret;
    context.sidecarToken = kSidecarToken;
    context.settings = settings;
    context.extensionsFolder = kBundle / "Contents" / "PlugIns" / "WebProcess";
    context.embeddedServer = server;
    context.openExternally = [](const std::string&) {};
    return context;
}

GtkApplication* registerApplication(AppDelegate& delegate, const std::string& idPrefix) {
    // The count runs through the whole process, so launches sharing a prefix get different ids: a
    // prefix ending in "Tests" gives "Tests1", then "Tests2". The returned reference is the
    // caller's to release.
    static int count = 0;
    const std::string id = idPrefix + std::to_string(++count);
    GtkApplication* application = gtk_application_new(id.c_str(), G_APPLICATION_NON_UNIQUE);
    delegate.install(application);
    g_application_register(G_APPLICATION(application), nullptr, nullptr);
    return application;
}

}  // namespace tovren::test

/*
 * Builds a shell launch inside the test process, from settings through server and launch context
 * to a registered application. The settings come first, because the port picked there is both the
 * one the server gets and the one in the page's address. A caller passes the same settings and
 * page secret to the server and the context, so that the page and the server agree.
 */
#include "ShellLaunch.h"

#include <gtk/gtk.h>

#include <fstream>

#include "server/ServerSettings.h"
#include "server/StaticServer.h"
#include "shell/WaitingPage.h"
#include "support/Crypto.h"
#include "testkit/FreePort.h"

namespace tovren::test {

namespace fs = std::filesystem;

namespace {

const fs::path kBundle = TOVREN_TEST_BUNDLE;
// Shared by the server and the launch context, which must hold the same value.
const std::string kSidecarToken(64, 'b');

}  // namespace

AppSettings shellTestSettings(const fs::path& folder,
                              std::list<testkit::ScopedVariable>& variables) {
    AppSettings settings;
    settings.port = testkit::freePort();
    settings.agentPort = testkit::freePort();
    settings.dataDir = folder / "data";
    variables.emplace_back("XDG_STATE_HOME", (folder / "state").string());
    variables.emplace_back("XDG_DATA_HOME", (folder / "share").string());
    for (const char* name : {"data", "state", "share"}) fs::create_directories(folder / name);
    return settings;
}

// The entries land under "share", which is XDG_DATA_HOME only if shellTestSettings ran with the
// same folder.
void useTestDesktop(const fs::path& folder, std::list<testkit::ScopedVariable>& variables,
                    const std::vector<std::pair<std::string, std::string>>& apps) {
    variables.emplace_back("XDG_CONFIG_HOME", (folder / "config").string());
    variables.emplace_back("GSETTINGS_BACKEND", "memory");
    for (const char* name : {"config", "share/applications"}) fs::create_directories(folder / name);
    for (const auto& [id, name] : apps) {
        // The stream is a temporary, so each entry is flushed and closed before the next; id
        // "notes" gives share/applications/notes.desktop.
        std::ofstream(folder / "share/applications" / (id + ".desktop"))
            << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=true\n";
    }
}

std::string appURLOf(const AppSettings& settings) {
    return "http://127.0.0.1:" + std::to_string(settings.port);
}

std::unique_ptr<StaticServer> startShellServer(const AppSettings& settings,
                                               const std::string& secret,
                                               std::shared_ptr<PackStream> packs) {
    AppSettings app = settings;
    // Clears the flags on a copy, so the caller's settings keep theirs for the launch context.
    app.flags = LaunchFlags{};
    ServerSettings serverSettings;
    serverSettings.app = std::make_shared<const AppSettings>(std::move(app));
    auto server = StaticServer::make(kBundle / "Contents" / "Resources" / "dist", secret,
                                     kSidecarToken, makeUuid(), serverSettings, std::move(packs));
    // On any other outcome the server built here is destroyed on return.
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
    // A borrowed pointer: the caller keeps the server and its lifetime.
    context.embeddedServer = server;
    context.openExternally = [](const std::string&) {};
    return context;
}

GtkApplication* registerApplication(AppDelegate& delegate, const std::string& idPrefix,
                                    GApplicationFlags flags) {
    // One counter for the whole process, whatever the prefix: "org.example.Tests" gives
    // "org.example.Tests1", and the next call ends in 2.
    static int count = 0;
    const std::string id = idPrefix + std::to_string(++count);
    GtkApplication* application = gtk_application_new(id.c_str(), flags);
    // Comes before registration, which emits the startup signal in a primary instance.
    delegate.install(application);
    g_application_register(G_APPLICATION(application), nullptr, nullptr);
    return application;
}

}  // namespace tovren::test

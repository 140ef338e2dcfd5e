#include "app/shell/Startup.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "app/server/SidecarCredential.h"
#include "app/server/StaticServer.h"
#include "app/shell/AppDelegate.h"
#include "app/shell/LaunchFlags.h"
#include "app/shell/StartupGate.h"
#include "app/shell/WaitingPage.h"
#include "app/shell/WebAddress.h"
#include "platform/AppPaths.h"
#include "platform/Bundle.h"
#include "support/Crypto.h"
#include "support/Environment.h"
#include "support/Log.h"

namespace tovren {
namespace {

// One line on standard error, then the process ends at once.
[[noreturn]] void refuse(const StartupRefusal& refusal) {
    const std::string line = refusal.text + "\n";
    std::size_t written = 0;
    while (written < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    std::_Exit(refusal.status);
}

QAIsolation::Environment environment() {
    QAIsolation::Environment out;
    for (auto& [name, value] : environmentPairs()) out.emplace(std::move(name), std::move(value));
    return out;
}

}  // namespace

int runTovren(int argc, char** argv) {
    CommandLine::set(argc, argv);
    const LaunchFlags flags = LaunchFlags::from(CommandLine::arguments());
    const std::optional<Bundle> bundle = Bundle::main();
    const BundleInfo info = bundle ? bundle->info : BundleInfo();

    // 1. The bundle rename comes with its own issue.

    // 2 to 4. Gates.
    if (auto refusal = StartupGate::checkFlags(flags, info)) refuse(*refusal);
    if (flags.isolated) {
        if (auto refusal = StartupGate::checkTestRun(flags, environment(), AppPaths::temporaryFolder())) {
            refuse(*refusal);
        }
    }

    // 5. The development channel comes with its own issue.

    // 6, 7. The self-check modes are not part of this build yet; they end the
    //       process with their failure statuses rather than launch the app.
    if (flags.skySelfcheck) refuse({"Tovren weather selfcheck is not available in this build", 4});
    if (flags.calendarSelfcheck || info.isTrue("TovrenCalendarSelfcheck")) {
        refuse({"Tovren calendar selfcheck is not available in this build", 5});
    }

    // 8. Per-launch values.
    LaunchContext context;
    context.flags = flags;
    context.info = info;
    context.pageSecret = StaticServer::makePageSecret();
    context.sidecarToken = SidecarCredential::make();
    const std::string instanceId = makeUuid();

    // 9. Web address; builds and starts the local server.
    std::unique_ptr<StaticServer> embeddedServer;
    const auto choice = WebAddressChoice::choose(
        environmentValue("TOVREN_WEB_URL"), bundle ? bundle->resources() : std::nullopt, flags.isolated,
        StaticServer::port(), [&](const std::filesystem::path& root) -> std::optional<ServerOwnership> {
            // The sound-pack engine joins the server with its own issue.
            auto server = StaticServer::make(root, context.pageSecret, context.sidecarToken, instanceId);
            if (!server) return std::nullopt;
            const ServerOwnership ownership = server->start();
            if (ownership == ServerOwnership::own) embeddedServer = std::move(server);
            return ownership;
        });
    if (const auto* refusal = std::get_if<StartupRefusal>(&choice)) refuse(*refusal);
    const WebAddress& address = std::get<WebAddress>(choice);
    context.appURL = address.appURL;
    context.ownership = address.ownership;
    context.embeddedServer = embeddedServer.get();
    if (address.ownership == ServerOwnership::own) logLine("serving the web application at " + address.appURL);

    // 10. Waiting page.
    context.offlineHtml = WaitingPage::html(context.appURL);
    if (bundle) context.extensionsFolder = bundle->webProcessExtensions();

    // 11 to 13. Application object, delegate, main menu, event loop.
    g_set_application_name("Tovren");
    const std::string applicationId = info.string("CFBundleIdentifier").value_or("com.quelvarion.TovrenWeb");
    // Each process is its own copy: a second copy meets the first through
    // the loopback port, not through the session bus.
    GtkApplication* application = gtk_application_new(applicationId.c_str(), G_APPLICATION_NON_UNIQUE);
    {
        AppDelegate delegate(std::move(context));
        delegate.install(application);
        // The flags are ours; GApplication sees only the program name.
        char* programOnly[] = {argv[0], nullptr};
        g_application_run(G_APPLICATION(application), 1, programOnly);
    }
    g_object_unref(application);
    embeddedServer.reset();
    return 0;
}

}  // namespace tovren

#include "shell/Startup.h"

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "agent/AgentdInstaller.h"
#include "calendar/google-host/GoogleCalendarHost.h"
#include "health/HealthNative.h"
#include "packs/host/PackHost.h"
#include "agent/AgentdStatus.h"
#include "blocker/host/DesktopBlockerHost.h"
#include "shell/BlockerAssembly.h"
#include "server/ServerSettings.h"
#include "server/http/SidecarCredential.h"
#include "shell/AgentdLaunch.h"
#include "server/StaticServer.h"
#include "shell/AppDelegate.h"
#include "shell/BundleRename.h"
#include "shell/CommandLineHelp.h"
#include "shell/DevChannel.h"
#include "settings/AppSettings.h"
#include "shell/LinkForwarding.h"
#include "shell/MissingServices.h"
#include "shell/SelfCheck.h"
#include "shell/StartupGate.h"
#include "shell/WaitingPage.h"
#include "shell/WebAddress.h"
#include "platform/AppPaths.h"
#include "platform/BuildContents.h"
#include "platform/Bundle.h"
#include "shell/DesktopIdentity.h"
#include "platform/DesktopEntry.h"
#include "platform/GObjectPtr.h"
#include "support/AtomicFile.h"
#include "support/Crypto.h"
#include "support/Json.h"
#include "support/Environment.h"
#include "support/Log.h"

namespace tovren {
namespace {

void writeAll(int fd, const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
}

// One line on standard error, then the process ends at once.
[[noreturn]] void refuse(const StartupRefusal& refusal) {
    writeAll(STDERR_FILENO, refusal.text + "\n");
    std::_Exit(refusal.status);
}

// What the command line asked for on standard output; the process ends.
[[noreturn]] void answer(const std::string& text) {
    writeAll(STDOUT_FILENO, text);
    std::_Exit(0);
}

QAIsolation::Environment environment() {
    QAIsolation::Environment out;
    for (auto& [name, value] : environmentPairs()) out.emplace(std::move(name), std::move(value));
    return out;
}

// The copy that owns the local server registers on the session bus under
// the id that link forwarding looks for, so links opened later reach it. Every
// other copy runs as its own application: the loopback port, not the bus,
// decides which copy serves.
GObjectPtr<GtkApplication> makeApplication(AppDelegate& delegate,
                                           const std::string& bundleIdentifier,
                                           const std::string& owningId, bool owns) {
    if (owns && g_application_id_is_valid(owningId.c_str())) {
        GObjectPtr<GtkApplication> application(
            gtk_application_new(owningId.c_str(), G_APPLICATION_HANDLES_OPEN));
        delegate.install(application.get());
        GError* error = nullptr;
        if (g_application_register(G_APPLICATION(application.get()), nullptr, &error) &&
            !g_application_get_is_remote(G_APPLICATION(application.get()))) {
            return application;
        }
        logLine("links opened while Tovren runs cannot reach this copy: " +
                (error ? std::string(error->message) : "another process holds " + owningId));
        g_clear_error(&error);
    }
    GObjectPtr<GtkApplication> application(gtk_application_new(
        bundleIdentifier.c_str(),
        static_cast<GApplicationFlags>(G_APPLICATION_NON_UNIQUE | G_APPLICATION_HANDLES_OPEN)));
    delegate.install(application.get());
    return application;
}

// The desktop database of the folder (mimeinfo.cache), which launchers read
// to find the handler of a scheme, brought up to date in the background when
// the tool is there (desktop-file-utils). The default in mimeapps.list works
// without it.
void refreshDesktopDatabase(const std::filesystem::path& folder) {
    const GCharPtr tool(g_find_program_in_path("update-desktop-database"));
    if (!tool) return;
    GError* error = nullptr;
    const GObjectPtr<GSubprocess> process(
        g_subprocess_new(static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_SILENCE |
                                                       G_SUBPROCESS_FLAGS_STDERR_MERGE),
                         &error, tool.get(), "--quiet", folder.c_str(), nullptr));
    if (!process) {
        logLine(std::string("desktop database not updated: ") + error->message);
        g_error_free(error);
        return;
    }
    g_subprocess_wait_check_async(
        process.get(), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
            GError* failure = nullptr;
            if (!g_subprocess_wait_check_finish(G_SUBPROCESS(source), result, &failure)) {
                logLine(std::string("desktop database not updated: ") + failure->message);
                g_error_free(failure);
            }
        },
        nullptr);
}

// The application's desktop entry names this executable and claims the
// tovren scheme; written once the window had its chance to show.
void installDesktopEntryLater(const std::string& identifier) {
    auto* pending = new std::string(identifier);
    g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer data) -> gboolean {
            const std::string& id = *static_cast<std::string*>(data);
            std::error_code error;
            const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
            const auto folder = DesktopEntry::applicationsFolder();
            if (error || !folder) return G_SOURCE_REMOVE;
            try {
                DesktopEntry::install(*folder / (id + ".desktop"),
                                      DesktopEntry::applicationEntry(executable, id));
                // tovren:// links open here unless the person chose another
                // handler.
                if (const auto mimeapps = DesktopEntry::mimeappsFile()) {
                    const FileRead current = readWholeFile(*mimeapps);
                    if (current.status == FileRead::Status::failed)
                        throw std::system_error(current.error, mimeapps->string());
                    if (const auto text =
                            DesktopEntry::claimScheme(current.bytes, id + ".desktop")) {
                        // A new account may have no configuration folder yet.
                        std::filesystem::create_directories(mimeapps->parent_path());
                        atomicReplace(*mimeapps, *text);
                    }
                }
                refreshDesktopDatabase(*folder);
            } catch (const std::exception& failure) {
                logLine(std::string("desktop entry not written: ") + failure.what());
            }
            return G_SOURCE_REMOVE;
        },
        pending, [](gpointer data) { delete static_cast<std::string*>(data); });
}

}  // namespace

int runTovren(int argc, char** argv) {
    CommandLine::set(argc, argv);

    // An option this program does not know, --help and --version end the
    // process before anything is touched: no bundle moved, folder made,
    // server started, window shown or bus name taken.
    if (auto refusal = StartupGate::checkOptions(CommandLine::arguments())) refuse(*refusal);
    const LaunchFlags flags = LaunchFlags::from(CommandLine::arguments());
    if (flags.help) answer(CommandLineHelp::options());
    if (flags.version) answer(CommandLineHelp::version());

    // The bundle rename comes next: it may relaunch under the final name and
    // end this process before anything else has been done.
    BundleRename::runAtLaunch();

    const std::optional<Bundle> bundle = Bundle::main();
    const BundleInfo info = bundle ? bundle->info : BundleInfo();

    // Refusals of the flags and of a test run's environment, before any
    // folder is touched or port is bound.
    if (auto refusal = StartupGate::checkFlags(flags, info)) refuse(*refusal);
    if (flags.isolated) {
        if (auto refusal =
                StartupGate::checkTestRun(flags, environment(), AppPaths::temporaryFolder())) {
            refuse(*refusal);
        }
    }

    // The development channel puts its own data folder, ports and paths in
    // the environment; the settings are read after it.
    const bool development = DevChannel::enabled(info);
    if (development) {
        if (auto refusal = DevChannel::prepare(info, DevChannel::userFolders())) refuse(*refusal);
    }

    // Self-check modes; each ends the process.
    if (flags.skySelfcheck) SelfCheck::runWeather(SelfCheck::installedWeather());
    if (flags.calendarSelfcheck || info.isTrue("TovrenCalendarSelfcheck")) {
        SelfCheck::runCalendar(SelfCheck::installedCalendar());
    }

    // Everything later reads its ports, folders and flags from here. Read
    // after the development channel has put its own values in place.
    const auto sharedSettings = std::make_shared<const AppSettings>(AppSettings::fromProcess());
    const AppSettings& settings = *sharedSettings;

    // The desktop starts a new process for a tovren:// link. When a copy
    // already owns the local server on this port, the links go to it and
    // this process ends.
    const std::string bundleIdentifier =
        info.string("CFBundleIdentifier").value_or("com.quelvarion.TovrenWeb");
    const std::string owningId = LinkForwarding::applicationId(bundleIdentifier, settings.port);
    const std::vector<std::string> openedLinks =
        LinkForwarding::openedLinks(CommandLine::arguments());
    if (!openedLinks.empty() && LinkForwarding::forward(owningId, openedLinks)) {
        logLine("handed " + std::to_string(openedLinks.size()) + " link(s) to the running copy");
        return 0;
    }
    // Started again without links while a copy runs (from the desktop entry,
    // a launcher or a terminal): that copy shows its window, which may be
    // hidden while a focus session or audio keeps it running.
    if (openedLinks.empty() && LinkForwarding::activate(owningId)) {
        logLine("brought the running copy's window back");
        return 0;
    }

    // Per-launch values.
    LaunchContext context;
    context.settings = settings;
    context.info = info;
    context.development = development;
    context.openedLinks = openedLinks;
    context.pageSecret = StaticServer::makePageSecret();
    context.sidecarToken = SidecarCredential::make();
    context.agentd = std::make_shared<AgentdStatus>();
    const std::string instanceId = makeUuid();

    // The agent daemon's installer reports into the status the server reads.
    // Its alert sits over the main window once the delegate has one.
    auto delegateSlot = std::make_shared<AppDelegate*>(nullptr);
    std::unique_ptr<AgentdInstaller> agentdInstaller = AgentdLaunch::makeInstaller(
        context.agentd, settings, development, [delegateSlot]() -> GtkWindow* {
            return *delegateSlot ? (*delegateSlot)->window() : nullptr;
        });
    context.agentdInstaller = agentdInstaller.get();

    // The web address; builds and starts the local server, whose ownership
    // of the port decides what the window loads.
    const GoogleHostSettings googleSettings{flags.isolated, flags.calendar, info};
    std::unique_ptr<StaticServer> embeddedServer;
    const auto choice = WebAddressChoice::choose(
        settings.webUrl, bundle ? bundle->resources() : std::nullopt, flags.isolated, settings.port,
        [&](const std::filesystem::path& root) -> std::optional<ServerOwnership> {
            ServerSettings serverSettings;
            serverSettings.app = sharedSettings;
            serverSettings.agentLink.agentd = context.agentd;
            if (auto resources = bundle ? bundle->resources() : std::nullopt)
                serverSettings.sidecar.script = *resources / "agentd" / "agentd.mjs";
            serverSettings.sidecar.temporaryDirectory = AppPaths::temporaryFolder();
            // The health vendors' auth service and who may sign in, from the
            // bundle (only an https address is used).
            serverSettings.health.authURL = info.string("TovrenHealthAuthURL");
            serverSettings.health.signInVendors = HealthNative::signInVendorIDs(
                json::member(info.dictionary(), "TovrenHealthSignInVendors"));
            // The sound-pack engine, built stopped: the server starts it only
            // when it owns the port.
            PackHost::Options packOptions;
            packOptions.noFillOnMetered = settings.packsNoFillOnMetered;
            if (flags.isolated) {
                if (settings.dataDir)
                    packOptions.logFile = AppPaths::agentLogFile(*settings.dataDir);
            } else {
                packOptions.logFile = AppPaths::agentLogFile();
            }
            std::optional<std::filesystem::path> packBundle;
            if (auto resources = bundle ? bundle->resources() : std::nullopt)
                packBundle = *resources / "packs";
            auto packs = PackHost::make(info.dictionary(), settings, packBundle, flags.isolated,
                                        packOptions);
            auto server = StaticServer::make(root, context.pageSecret, context.sidecarToken,
                                             instanceId, serverSettings, std::move(packs),
                                             GoogleCalendarHost::make(googleSettings));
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
    if (address.ownership == ServerOwnership::own)
        logLine("serving the web application at " + address.appURL);
    // What this build leaves out, said once for every part: a fact of the
    // build, not a fault of the installation. After the last refusal, which
    // is the one line a refused start writes.
    if (const auto note =
            BuildContents::of(bundle ? bundle->resources() : std::nullopt).leftOutNote())
        logLine(*note);
    // What is off because the desktop lacks a service, said once.
    MissingServices::reportInBackground();

    // The waiting page for that address.
    context.offlineHtml = WaitingPage::html(context.appURL);
    if (bundle) context.extensionsFolder = bundle->webProcessExtensions();

    // The application object, its delegate and the event loop; the delegate
    // must outlive the loop, the application the delegate.
    g_set_application_name("Tovren");
    // One identity for the desktop: the window class matches the desktop
    // entry's StartupWMClass on every port.
    DesktopIdentity::adopt(bundleIdentifier);
    const bool owns = address.ownership == ServerOwnership::own;
    const bool isolated = flags.isolated;
    // Outlives the delegate, which still detaches from it when it ends.
    GObjectPtr<GtkApplication> application;
    {
        AppDelegate delegate(std::move(context));
        delegate.setBlockerHostFactory(
            makeDesktopBlockerHost(BlockerAssembly::settingsFilePath(settings)));
        *delegateSlot = &delegate;
        application = makeApplication(delegate, bundleIdentifier, owningId, owns);
        // After the bus registration, so a link forwarded meanwhile finds
        // this copy; before any window exists.
        if (gtk_init_check()) DesktopIdentity::applyToDisplay(bundleIdentifier);
        if (DesktopIdentity::writesDesktopEntry(
                {owns, isolated, development, settings.port, settings.installedPort,
                 bundle ? bundle->root : std::filesystem::path(), bundleIdentifier})) {
            installDesktopEntryLater(bundleIdentifier);
        }
        // The flags are ours; GApplication sees only the program name.
        char* programOnly[] = {argv[0], nullptr};
        g_application_run(G_APPLICATION(application.get()), 1, programOnly);
    }
    application.reset();
    embeddedServer.reset();
    return 0;
}

}  // namespace tovren

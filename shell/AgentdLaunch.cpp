/*
 * Builds the agent daemon's installer from this run's settings and queues its launch task. The
 * facts are fixed as plain bools beforehand, and the task chooses its branch from those alone when
 * it runs on the installer's start-up queue. A reason for an alert comes back through a callback
 * that posts the dialog to the main loop, so the dialog is built there.
 */
#include "shell/AgentdLaunch.h"

#include <gtk/gtk.h>

#include "agent/AgentdInstaller.h"
#include "agent/CLIInstaller.h"
#include "server/StaticServer.h"
#include "shell/DevChannel.h"
#include "platform/ChildReaper.h"
#include "platform/GLibMainQueue.h"
#include "support/SerialQueue.h"

namespace tovren::AgentdLaunch {

namespace {

void showAlert(GtkWindow* window, const std::string& reason) {
    const bool attach = window && gtk_widget_get_visible(GTK_WIDGET(window));
    GtkWidget* dialog =
        gtk_message_dialog_new(attach ? window : nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                               GTK_BUTTONS_OK, "%s", "Agents are unavailable");
    // The reason is passed as an argument to %s, so a percent sign in it is shown as text.
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", reason.c_str());
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_window_destroy), nullptr);
    gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace

std::unique_ptr<AgentdInstaller> makeInstaller(std::shared_ptr<AgentdStatus> status,
                                               const AppSettings& settings, bool development,
                                               std::function<GtkWindow*()> window) {
    auto context = AgentdInstaller::Context::forThisUser();
    context.status = std::move(status);
    if (development) {
        if (auto folders = DevChannel::userFolders()) context.lifecycleLog = folders->logFile;
    }
    context.serverPort = settings.port;
    context.agentPort = settings.agentPort;
    context.skipInstall = settings.skipAgentdInstall;
    context.skipCliInstall = settings.skipCliInstall;
    context.qaDataFolder = settings.dataDir;
    context.qaCli = settings.qaCliBin;
    context.reaper = std::make_shared<ChildReaper>();
    // Posted, never waited for: start-up goes on while the alert shows.
    context.showAlert = [window = std::move(window)](const std::string& reason) {
        // window() is called when the posted task runs, not when the alert is raised, so it gives
        // the window of that moment.
        GLibMainQueue::main().async(
            [window, reason] { showAlert(window ? window() : nullptr, reason); });
    };
    return std::make_unique<AgentdInstaller>(std::move(context));
}

// The order must follow the fields of Facts: all four are bools, so two swapped values would still
// compile.
Facts factsOf(const LaunchFlags& flags, bool development, bool ownsServer) {
    return {flags.isolated, development, flags.agentd, ownsServer};
}

// The task holds the installer by reference, so the installer must live until the task has run;
// facts and token are the task's own copies.
void queue(AgentdInstaller& installer, Facts facts, std::string token) {
    installer.startupQueue().async([&installer, facts, token = std::move(token)] {
        if (!facts.testRun && !facts.development) {
            const auto& context = installer.context();
            CLIInstaller::installBundledCLI(context.resources, context.support, context.home,
                                            context.skipCliInstall);
            installer.installBundledMcpEntry();
        }
        // The test-run lines come before the plain ownership check, so an isolated run that owns
        // the port but lacks --qa-agentd stops at the next line and does not reach install.
        if (facts.testRun && facts.qaAgentd && facts.ownsServer) return installer.startQA(token);
        if (facts.testRun) return;
        if (facts.ownsServer) return installer.install(token);
        AgentdInstaller::removeLegacyToken(installer.context().home / ".tovren" / "sidecar-token");
    });
}

}  // namespace tovren::AgentdLaunch

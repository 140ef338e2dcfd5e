/*
 * Wires up the application's lifetime: the constructor gives the termination flow its hooks,
 * install connects the application's signals and the Unix ones to a glue object, and the
 * destructor takes these connections apart. Quit requests go through the flow, which either lets
 * the application quit at once or replies later through a hook. The window, the web view and the
 * menus can be null, so code here checks them before use.
 */
#include "shell/AppDelegate.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include "agent/AgentdInstaller.h"
#include "blocker/desktop/BlockerWiring.h"
#include "partners/core/PartnerLaunchRouter.h"
#include "platform/GLibMainQueue.h"
#include "server/StaticServer.h"
#include "shell/AppDelegateGlue.h"
#include "shell/AppMenus.h"
#include "shell/AppNavigationGate.h"
#include "shell/DownloadSaver.h"
#include "shell/GioRitualNotificationCenter.h"
#include "shell/PageWebView.h"
#include "shell/QuitDialog.h"
#include "shell/ShellPageBridges.h"
#include "shell/ShutdownDelay.h"
#include "shell/SystemChangeListeners.h"
#include "shell/WindowActivation.h"
#include "shell/WindowLaunchTiming.h"
#include "support/Clock.h"
#include "support/Log.h"

namespace tovren {

// router_ reads context_.appURL and not the parameter, which has been moved from by then; context_
// must therefore stay declared before router_.
AppDelegate::AppDelegate(LaunchContext context)
    : context_(std::move(context)),
      router_(context_.appURL),
      glue_(std::make_unique<Glue>()),
      shellBridges_(std::make_unique<ShellPageBridges>()),
      partnerLinks_(std::make_unique<PartnerLaunchRouter>()),
      blocker_(makeBlocker()) {
    glue_->delegate = this;
    TerminationFlow::Hooks hooks;
    hooks.askToQuit = [this](std::function<void(bool)> answer) {
        askToQuit(window_.get(), std::move(answer));
    };
    // done is called on both paths: with false at once when there is no page, otherwise when the
    // script call has answered.
    hooks.endSessionInPage = [this](const std::string& sessionId, const std::string& at,
                                    std::function<void(bool)> done) {
        if (!webView_) {
            done(false);
            return;
        }
        // The values travel as named arguments and are not pasted into the script text, so quotes
        // in them cannot change it. Success means that some value came back, whatever it says.
        webView_->callAsync(
            "return await window.__tovrenEndSession(sessionId, at);",
            {{"sessionId", sessionId}, {"at", at}},
            [done](std::optional<std::string> answer) { done(answer.has_value()); });
    };
    hooks.stopBlockerRuntime = [this] {
        if (BlockerWiring* wiring = blocker()) wiring->stopHost();
    };
    hooks.report = [](const std::string& line) { logLine(line); };
    // A refusal changes nothing. On consent the end-of-session holds are released before the
    // application is told to quit.
    hooks.replyToTermination = [this](bool terminate) {
        if (!terminate) return;
        releaseEndOfSessionHolds();
        if (application_) g_application_quit(G_APPLICATION(application_));
    };
    termination_ = std::make_unique<TerminationFlow>(GLibMainQueue::main(), SystemClock::shared(),
                                                     std::move(hooks), context_.endSessionLimit);
}

// The order matters: callbacks that carry the glue pointer are removed while the glue still
// exists, and the downloads and the navigation gate go before the window and the web view.
AppDelegate::~AppDelegate() {
    endBlocker();
    launchTiming_.reset();
    for (guint id : glue_->unixSignals) g_source_remove(id);
    if (application_) g_signal_handlers_disconnect_by_data(application_, glue_.get());
    if (GtkSettings* settings = launched_ ? gtk_settings_get_default() : nullptr) {
        g_signal_handlers_disconnect_by_data(settings, glue_.get());
    }
    menus_.reset();
    if (application_ && shellBridges_->openRitualAction)
        g_action_map_remove_action(G_ACTION_MAP(application_), ritualOpenAction);
    downloads_.reset();
    navigationGate_.reset();
    // GTK keeps its own reference to a toplevel window, so dropping the pointer held here would
    // not close it.
    if (window_) gtk_window_destroy(window_.get());
    window_.reset();
    webView_.reset();
}

void AppDelegate::provideBridge(PageBridgeSlot slot, BridgeFactory factory) {
    // A second factory for the same slot replaces the first.
    factories_[std::string(slot)] = std::move(factory);
}

void AppDelegate::install(GtkApplication* application) {
    application_ = application;
    // Registered with the desktop's session manager, a logout asks first.
    g_object_set(application, "register-session", TRUE, nullptr);
    g_signal_connect(application, "query-end", G_CALLBACK(Glue::queryEnd), glue_.get());
    g_signal_connect(application, "startup", G_CALLBACK(Glue::startup), glue_.get());
    g_signal_connect(application, "activate", G_CALLBACK(Glue::activate), glue_.get());
    g_signal_connect(application, "shutdown", G_CALLBACK(Glue::shutdown), glue_.get());
    g_signal_connect(application, "open", G_CALLBACK(Glue::open), glue_.get());
    // Start-up may install on a second application object when the first
    // could not register; the signal sources stay the same.
    if (!glue_->unixSignals.empty()) return;
    // GLib runs these callbacks from the main loop, not inside the signal handler, so they may do
    // ordinary work. The ids are kept for the destructor to remove.
    glue_->unixSignals = {
        g_unix_signal_add(SIGTERM, Glue::terminationSignal<SIGTERM>, glue_.get()),
        g_unix_signal_add(SIGINT, Glue::terminationSignal<SIGINT>, glue_.get()),
        g_unix_signal_add(SIGHUP, Glue::terminationSignal<SIGHUP>, glue_.get())};
}

void AppDelegate::watchSystemChanges(SystemChangeMonitor::Handlers handlers) {
    if (!systemChanges_) systemChanges_ = std::make_unique<SystemChangeListeners>();
    systemChanges_->add(std::move(handlers));
}

GMenu* AppDelegate::stopBlockingSection() const {
    return menus_ ? menus_->stopBlockingSection() : nullptr;
}

void AppDelegate::requestTermination() {
    // Only the answer now quits here; after another answer the quit comes when the flow calls its
    // reply hook with true.
    if (termination_->shouldTerminate() == TerminationFlow::Answer::now && application_) {
        g_application_quit(G_APPLICATION(application_));
    }
}

bool AppDelegate::windowShouldClose() {
    if (!window_) return true;
    gtk_widget_set_visible(GTK_WIDGET(window_.get()), FALSE);
    // The window is hidden but not closed: false keeps it alive for reopen to bring back.
    if (termination_->keepRunningAfterWindowClose()) return false;
    // The main window was the last one: closing it ends the application.
    requestTermination();
    return true;
}

void AppDelegate::reopen() {
    // Hidden, minimized or behind other windows: it comes back to the front.
    if (!window_) return;
    activateWindow(window_.get());
}

void AppDelegate::applicationWillTerminate() {
    // The test-mode agent daemon ends with the application; this waits for it.
    if (context_.agentdInstaller) context_.agentdInstaller->stopQA();
    // This comes after the daemon has been stopped; a run without an embedded server has nothing
    // to stop.
    if (context_.embeddedServer) context_.embeddedServer->stopHealth();
}

}  // namespace tovren

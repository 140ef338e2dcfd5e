#include "shell/AppDelegate.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include "agent/AgentdInstaller.h"
#include "server/StaticServer.h"
#include "shell/AgentdLaunch.h"
#include "blocker/desktop/BlockerWiring.h"
#include "shell/AppMenus.h"
#include "shell/AppNavigationGate.h"
#include "shell/IncomingLinks.h"
#include "shell/DownloadSaver.h"
#include "shell/GioRitualNotificationCenter.h"
#include "shell/GtkFocusWindowHost.h"
#include "shell/RitualNotificationBridge.h"
#include "shell/PartnerStoreDecision.h"
#include "shell/QuitDialog.h"
#include "shell/PageWebView.h"
#include "shell/ShellPageBridges.h"
#include "shell/ShutdownDelay.h"
#include "shell/WindowLaunchTiming.h"
#include "guards/AppNavigationPolicy.h"
#include "partners/core/PartnerAuthCleanup.h"
#include "partners/core/PartnerBridge.h"
#include "partners/core/PartnerLaunchRouter.h"
#include "partners/core/PartnerSessionStore.h"
#include "platform/Bundle.h"
#include "platform/GLibMainQueue.h"
#include "platform/GObjectPtr.h"
#include "support/Environment.h"

namespace tovren {

// Signal handlers and GLib callbacks that reach back into the delegate.
struct AppDelegate::Glue {
    AppDelegate* delegate = nullptr;
    std::vector<guint> unixSignals;

    static void startup(GApplication*, gpointer data) {
        AppDelegate& delegate = *static_cast<Glue*>(data)->delegate;
        AppMenus::Targets targets;
        targets.quit = [&delegate] { delegate.requestTermination(); };
        targets.window = [&delegate] { return delegate.window_.get(); };
        targets.view = [&delegate]() -> WebKitWebView* {
            return delegate.webView_ ? delegate.webView_->view() : nullptr;
        };
        delegate.menus_ = std::make_unique<AppMenus>(delegate.application_, std::move(targets));
    }

    static void activate(GApplication*, gpointer data) {
        AppDelegate& delegate = *static_cast<Glue*>(data)->delegate;
        if (delegate.launched_) {
            delegate.reopen();
        } else {
            // Links the process started with arrive before launching finishes.
            if (!delegate.context_.openedLinks.empty())
                delegate.openURLs(delegate.context_.openedLinks);
            delegate.applicationDidFinishLaunching();
        }
    }

    // Links handed over by a process that the desktop started for them.
    static void open(GApplication*, GFile** files, gint count, const gchar*, gpointer data) {
        std::vector<std::string> urls;
        for (gint i = 0; i < count; ++i) {
            if (const GCharPtr uri{g_file_get_uri(files[i])}) urls.emplace_back(uri.get());
        }
        static_cast<Glue*>(data)->delegate->openURLs(urls);
    }

    static void shutdown(GApplication*, gpointer data) {
        static_cast<Glue*>(data)->delegate->applicationWillTerminate();
    }

    template <int Signal>
    static gboolean terminationSignal(gpointer data) {
        static_cast<Glue*>(data)->delegate->quitOnSignal(Signal);
        return G_SOURCE_CONTINUE;
    }

    // The session manager asks whether the session may end.
    static void queryEnd(GtkApplication*, gpointer data) {
        static_cast<Glue*>(data)->delegate->sessionWillEnd();
    }

    static gboolean closeRequest(GtkWindow*, gpointer data) {
        static_cast<Glue*>(data)->delegate->windowShouldClose();
        return TRUE;  // the main window is never destroyed; the delegate hides it
    }

    // The application became active.
    static void activeChanged(GObject* window, GParamSpec*, gpointer data);

    static void appearanceChanged(GObject*, GParamSpec*, gpointer data) {
        static_cast<Glue*>(data)->delegate->applyUnderPageBackground();
    }
};

void AppDelegate::Glue::activeChanged(GObject* window, GParamSpec*, gpointer data) {
    AppDelegate& delegate = *static_cast<Glue*>(data)->delegate;
    if (!gtk_window_is_active(GTK_WINDOW(window))) return;
    for (std::size_t i = 0; i < delegate.hooks_.windowActive.size(); ++i)
        delegate.hooks_.windowActive[i]();
}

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
    hooks.endSessionInPage = [this](const std::string& sessionId, const std::string& at,
                                    std::function<void()> done) {
        if (!webView_) {
            done();
            return;
        }
        webView_->callAsync("return await window.__tovrenEndSession(sessionId, at);",
                            {{"sessionId", sessionId}, {"at", at}},
                            [done](std::optional<std::string>) { done(); });
    };
    hooks.stopBlockerRuntime = [this] {
        if (BlockerWiring* wiring = blocker()) wiring->stopHost();
    };
    hooks.replyToTermination = [this](bool terminate) {
        if (!terminate) return;
        releaseEndOfSessionHolds();
        if (application_) g_application_quit(G_APPLICATION(application_));
    };
    termination_ = std::make_unique<TerminationFlow>(GLibMainQueue::main(), SystemClock::shared(),
                                                     std::move(hooks));
}

struct AppDelegate::SystemChanges {
    std::vector<SystemChangeMonitor::Handlers> listeners;
    std::unique_ptr<SystemChangeMonitor> monitor;

    // Calls one kind of handler of every listener, by index: a handler may
    // add a listener.
    std::function<void()> each(std::function<void()> SystemChangeMonitor::Handlers::*kind) {
        return [this, kind] {
            for (std::size_t i = 0; i < listeners.size(); ++i) {
                const auto handler = listeners[i].*kind;
                if (handler) handler();
            }
        };
    }
};

void AppDelegate::watchSystemChanges(SystemChangeMonitor::Handlers handlers) {
    if (!systemChanges_) systemChanges_ = std::make_unique<SystemChanges>();
    systemChanges_->listeners.push_back(std::move(handlers));
    if (systemChanges_->monitor) return;
    using Handlers = SystemChangeMonitor::Handlers;
    systemChanges_->monitor = std::make_unique<SystemChangeMonitor>(
        Handlers{systemChanges_->each(&Handlers::woke), systemChanges_->each(&Handlers::clockSet),
                 systemChanges_->each(&Handlers::timeZoneChanged),
                 systemChanges_->each(&Handlers::dayChanged)},
        SystemChangeMonitor::Options{});
}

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
    if (window_) gtk_window_destroy(window_.get());
    window_.reset();
    webView_.reset();
}

void AppDelegate::provideBridge(PageBridgeSlot slot, BridgeFactory factory) {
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
    glue_->unixSignals = {
        g_unix_signal_add(SIGTERM, Glue::terminationSignal<SIGTERM>, glue_.get()),
        g_unix_signal_add(SIGINT, Glue::terminationSignal<SIGINT>, glue_.get()),
        g_unix_signal_add(SIGHUP, Glue::terminationSignal<SIGHUP>, glue_.get())};
}

GMenu* AppDelegate::stopBlockingSection() const {
    return menus_ ? menus_->stopBlockingSection() : nullptr;
}

void AppDelegate::applicationDidFinishLaunching() {
    if (launched_) return;
    launched_ = true;
    const bool isolated = context_.settings.flags.isolated;

    // The agent daemon's and the command-line tool's start-up work runs
    // first, before anything the page can call exists.
    if (context_.agentdInstaller) {
        AgentdLaunch::queue(*context_.agentdInstaller,
                            AgentdLaunch::factsOf(context_.settings.flags, context_.development,
                                                  context_.ownership == ServerOwnership::own),
                            context_.sidecarToken);
    }

    // The web view's configuration: an isolated run keeps no website data.
    WebViewConfiguration configuration;
    configuration.applicationName = "TovrenMac";
    configuration.applicationVersion =
        context_.info.string("CFBundleShortVersionString").value_or("dev");
    configuration.ephemeral = isolated;
    configuration.extensionsFolder = context_.extensionsFolder;
    configuration.appURL = context_.appURL;

    // Page bridges and user scripts, in the plan's order. They are all in
    // place before the web view is made (below), so the first document sees
    // every bridge it will ever have.
    LaunchFacts facts;
    facts.ownership = context_.ownership;
    facts.isolated = isolated;
    facts.development = context_.development;
    facts.qaCalendar = context_.settings.flags.calendar;
    facts.port = context_.settings.port;
    facts.appURL = context_.appURL;
    facts.blockerAllowed = prepareBlocker();
    if (context_.bundleCanNotify) {
        facts.bundleCanNotify = *context_.bundleCanNotify;
    } else if (const auto bundle = Bundle::main()) {
        facts.bundleCanNotify =
            RitualNotificationBridge::bundleCanNotify(bundle->root, bundle->info);
    }
    const bool owns = context_.ownership == ServerOwnership::own;
    PartnerStoreDecision partners = PartnerStoreDecision::make(
        context_.settings, context_.development, owns,
        [this](std::string_view line) { writeError(line); });
    partnerStore_ = std::move(partners.store);
    facts.partnerSession = partners.session;
    for (const PageBridgeRow& entry : planRegistrations(facts)) {
        if (entry.slot == partnerCleanupScriptSlot) {
            configuration.userScripts.emplace_back(PartnerAuthCleanup::script);
            continue;
        }
        if (entry.slot == pageSecretScriptSlot) {
            if (auto script =
                    AppNavigationPolicy::pageSecretScript(context_.pageSecret, context_.appURL)) {
                configuration.userScripts.push_back(std::move(*script));
            }
            continue;
        }
        if (entry.name.empty()) continue;
        const auto provided = factories_.find(entry.slot);
        if (provided != factories_.end()) {
            router_.add(entry, provided->second(*this));
        } else if (entry.make) {
            router_.add(entry, entry.make(*this));
        }
    }
    // Only the copy that owns the server has a partner bridge; elsewhere the
    // links stay waiting, and the window stays hidden below.
    if (partnerBridge_) {
        partnerLinks_->attach(partnerBridge_, true);
    } else if (!owns && partnerLinks_->waitingCount() > 0) {
        writeError("Partner links queued: this app does not own the local server\n");
    }

    // The web view, over the router that now holds every bridge.
    webView_ = std::make_unique<PageWebView>(configuration, router_);

    // The navigation gate, attached before the first load so that no
    // navigation escapes it.
    navigationGate_ = std::make_unique<AppNavigationGate>(
        context_.appURL,
        context_.openExternally ? context_.openExternally : AppNavigationGate::defaultOpener());
    navigationGate_->onUnreachable = [html = context_.offlineHtml](WebKitWebView* view) {
        webkit_web_view_load_html(view, html.c_str(), nullptr);
    };
    navigationGate_->attach(webView_->view());
    // A page load begins: replies of the weather bridge to the old page are
    // dropped, and the partner bridge starts a new document.
    navigationGate_->onStartProvisional = [this] {
        for (std::size_t i = 0; i < hooks_.navigationStarted.size(); ++i)
            hooks_.navigationStarted[i]();
    };
    navigationGate_->onCommit = [this] {
        for (std::size_t i = 0; i < hooks_.documentCommitted.size(); ++i)
            hooks_.documentCommitted[i]();
        documentChanged();
    };
    navigationGate_->onContentProcessTerminated = [this] { documentChanged(); };
    navigationGate_->onFinish = [this] { blockerPageLoaded(); };

    // The colour under the page follows the light or dark appearance.
    applyUnderPageBackground();
    GtkSettings* settings = gtk_settings_get_default();
    g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme",
                     G_CALLBACK(Glue::appearanceChanged), glue_.get());
    g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(Glue::appearanceChanged),
                     glue_.get());

    // The main window around the web view; the shell's own bridges need it.
    // Held beyond the application's own reference, until the delegate ends.
    window_ = retained(GTK_WINDOW(gtk_application_window_new(application_)));
    gtk_window_set_title(window_.get(), "Tovren");
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window_.get()), TRUE);
    gtk_window_set_child(window_.get(), webView_->widget());
    // The sizes are the page's; the window adds its menu bar around them.
    FocusWindowHost::State initialSize;
    initialSize.frame.size = {1360, 860};
    initialSize.minimum = {900, 600};
    makeGtkFocusWindowHost(window_.get())->apply(initialSize);
    g_signal_connect(window_.get(), "close-request", G_CALLBACK(Glue::closeRequest), glue_.get());
    g_signal_connect(window_.get(), "notify::is-active", G_CALLBACK(Glue::activeChanged),
                     glue_.get());
    for (std::size_t i = 0; i < hooks_.windowReady.size(); ++i) hooks_.windowReady[i]();
    // The downloads that the navigation gate lets start.
    downloads_ = std::make_unique<DownloadSaver>(context_.appURL);
    downloads_->attach(webView_->view());

    // Launch timing starts before the window shows, so that its first
    // mapping is measured; a copy that does not own the server and holds
    // partner links keeps the window hidden.
    if (owns || partnerLinks_->waitingCount() == 0) {
        launchTiming_ = WindowLaunchTiming::start(window_.get(), context_.settings);
        gtk_window_present(window_.get());
    }

    // The first load, with its time-out; the waiting page replaces a load
    // that does not arrive.
    navigationGate_->load(context_.appURL, std::chrono::seconds(4));

    // Power-off is watched once the window exists, so quitting can close it.
    watchPowerOff();
    startBlocker();
}

void AppDelegate::documentChanged() {
    blockerDocumentChanged();
    for (std::size_t i = 0; i < hooks_.documentChanged.size(); ++i) hooks_.documentChanged[i]();
}

void AppDelegate::applyUnderPageBackground() {
    if (!webView_) return;
    GtkSettings* settings = gtk_settings_get_default();
    gboolean preferDark = FALSE;
    char* theme = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &preferDark, "gtk-theme-name",
                 &theme, nullptr);
    const GCharPtr themeHeld(theme);
    const std::string name = theme ? theme : "";
    const bool dark = preferDark || name.ends_with("-dark") || name.ends_with(":dark");
    const GdkRGBA colour =
        dark ? GdkRGBA{0.094f, 0.094f, 0.102f, 1.0f} : GdkRGBA{0.973f, 0.973f, 0.976f, 1.0f};
    webkit_web_view_set_background_color(webView_->view(), &colour);
}

void AppDelegate::requestTermination() {
    if (termination_->shouldTerminate() == TerminationFlow::Answer::now && application_) {
        g_application_quit(G_APPLICATION(application_));
    }
}

bool AppDelegate::windowShouldClose() {
    if (!window_) return true;
    gtk_widget_set_visible(GTK_WIDGET(window_.get()), FALSE);
    if (termination_->keepRunningAfterWindowClose()) return false;
    // The main window was the last one: closing it ends the application.
    requestTermination();
    return true;
}

void AppDelegate::reopen() {
    // Hidden, minimized or behind other windows: it comes back to the front.
    if (!window_) return;
    gtk_window_unminimize(window_.get());
    gtk_window_present(window_.get());
}

IncomingLinks& AppDelegate::incomingLinks() {
    if (incomingLinks_) return *incomingLinks_;
    IncomingLinks::Hooks hooks;
    hooks.hasWebView = [this] { return webView_ != nullptr; };
    hooks.callPage = [this](const std::string& url,
                            std::function<void(std::optional<std::string>)> done) {
        webView_->callAsync(std::string(IncomingLinks::pageHook), {{"url", url}}, std::move(done));
    };
    hooks.bringToFront = [this] {
        if (window_) gtk_window_present(window_.get());
    };
    hooks.writeError = [this](std::string_view line) { writeError(line); };
    incomingLinks_ =
        IncomingLinks::make(GLibMainQueue::main(), SystemClock::shared(), *partnerLinks_,
                            {context_.settings.flags.isolated, context_.settings.flags.partnerLinks,
                             context_.ownership},
                            std::move(hooks));
    return *incomingLinks_;
}

void AppDelegate::openURLs(const std::vector<std::string>& urls) { incomingLinks().open(urls); }

void AppDelegate::applicationWillTerminate() {
    // The test-mode agent daemon ends with the application; this waits for it.
    if (context_.agentdInstaller) context_.agentdInstaller->stopQA();
    if (context_.embeddedServer) context_.embeddedServer->stopHealth();
}

}  // namespace tovren

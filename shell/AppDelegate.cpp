#include "shell/AppDelegate.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include "agent/AgentdInstaller.h"
#include "calendar/desktop/DesktopCalendarHost.h"
#include "calendar/desktop/EdsChangeWatcher.h"
#include "partners/desktop/PartnerMessageHandler.h"
#include "partners/desktop/PartnerSessionStoreChoice.h"
#include "server/StaticServer.h"
#include "shell/AgentdLaunch.h"
#include "blocker/desktop/BlockerWiring.h"
#include "shell/AppNavigationGate.h"
#include "shell/IncomingLinks.h"
#include "shell/DownloadSaver.h"
#include "shell/FocusWindowBridge.h"
#include "shell/GioRitualNotificationCenter.h"
#include "shell/GtkFocusWindowHost.h"
#include "shell/KeepAliveBridges.h"
#include "shell/MailExternalHandler.h"
#include "shell/RitualNotificationBridge.h"
#include "shell/LaunchTiming.h"
#include "shell/PageWebView.h"
#include "shell/ShutdownDelay.h"
#include "weather/desktop/SkyBridge.h"
#include "weather/desktop/SkyLaunch.h"
#include "weather/desktop/SkySettings.h"
#include "guards/AppNavigationPolicy.h"
#include "partners/core/PartnerAuthCleanup.h"
#include "partners/core/PartnerBridge.h"
#include "partners/core/PartnerLaunchRouter.h"
#include "partners/core/PartnerSessionStore.h"
#include "platform/AppPaths.h"
#include "platform/Bundle.h"
#include "platform/GLibMainQueue.h"
#include "platform/GObjectPtr.h"
#include "platform/InheritedDescriptors.h"
#include "platform/ProcessInfo.h"
#include "support/Environment.h"
#include "support/SerialQueue.h"
#include "support/Url.h"

namespace tovren {
namespace {

// The application's actions: the menu's and the keyboard's commands.
constexpr const char* kActions[] = {"quit", "close-window", "hide",  "reload",    "undo",
                                    "cut",  "copy",         "paste", "select-all"};

// One line on standard error (the caller gives its line feed).
void writeStandardError(std::string_view line) {
    std::size_t written = 0;
    while (written < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
}

// The application's origin as the partner bridge trusts it: scheme, "://",
// host, and ":" with the port when the address writes one.
std::string originOf(const std::string& url) {
    const auto parts = splitUrl(url);
    if (!parts) return {};
    std::string origin = parts->scheme + "://" + parts->host;
    if (parts->port) origin += ":" + std::to_string(*parts->port);
    return origin;
}

}  // namespace

// Signal handlers and GLib callbacks that reach back into the delegate.
struct AppDelegate::Glue {
    AppDelegate* delegate = nullptr;
    gulong afterPaintHandler = 0;
    GObjectPtr<GdkFrameClock> frameClock;
    std::vector<guint> unixSignals;

    static void startup(GApplication*, gpointer data) {
        static_cast<Glue*>(data)->delegate->buildMainMenu();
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

    // A signal from the system (logout, shutdown, kill) ends the run like a
    // system quit: no question, the page's session still ends first.
    static gboolean terminationSignal(gpointer data) {
        AppDelegate& delegate = *static_cast<Glue*>(data)->delegate;
        delegate.termination_->willPowerOff();
        delegate.requestTermination();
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

    static void action(GSimpleAction* action, GVariant*, gpointer data) {
        AppDelegate& delegate = *static_cast<Glue*>(data)->delegate;
        const std::string name = g_action_get_name(G_ACTION(action));
        WebKitWebView* view = delegate.webView_ ? delegate.webView_->view() : nullptr;
        if (name == "quit") {
            delegate.requestTermination();
        } else if (name == "close-window") {
            if (delegate.window_) gtk_window_close(delegate.window_.get());
        } else if (name == "hide") {
            if (delegate.window_) gtk_window_minimize(delegate.window_.get());
        } else if (name == "reload") {
            if (view) webkit_web_view_reload(view);
        } else if (view) {
            static const std::map<std::string, const char*> editing = {
                {"undo", WEBKIT_EDITING_COMMAND_UNDO},
                {"cut", WEBKIT_EDITING_COMMAND_CUT},
                {"copy", WEBKIT_EDITING_COMMAND_COPY},
                {"paste", WEBKIT_EDITING_COMMAND_PASTE},
                {"select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL},
            };
            if (const auto found = editing.find(name); found != editing.end()) {
                webkit_web_view_execute_editing_command(view, found->second);
            }
        }
    }

    static void windowMapped(GtkWidget* widget, gpointer data) {
        auto* glue = static_cast<Glue*>(data);
        if (glue->frameClock) return;
        GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(widget));
        if (!surface) return;
        glue->frameClock = retained(gdk_surface_get_frame_clock(surface));
        glue->afterPaintHandler =
            g_signal_connect(glue->frameClock.get(), "after-paint", G_CALLBACK(afterPaint), glue);
    }

    // The first frame drawn while the window is mapped and not minimized is
    // the moment the window is visible.
    static void afterPaint(GdkFrameClock*, gpointer data) {
        auto* glue = static_cast<Glue*>(data);
        AppDelegate& delegate = *glue->delegate;
        if (!delegate.launchTiming_ || !delegate.window_) return;
        GtkWidget* widget = GTK_WIDGET(delegate.window_.get());
        GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(widget));
        const bool minimized =
            surface && GDK_IS_TOPLEVEL(surface) &&
            (gdk_toplevel_get_state(GDK_TOPLEVEL(surface)) & GDK_TOPLEVEL_STATE_MINIMIZED);
        // By the first frame the web engine has opened what it keeps for
        // itself, some of it inheritable.
        closeInheritedDescriptorsOnExec();
        delegate.launchTiming_->windowShown(gtk_widget_get_mapped(widget) && !minimized);
        if (delegate.launchTiming_->recorded()) glue->stopWatchingFrames();
    }

    void stopWatchingFrames() {
        if (frameClock) g_signal_handler_disconnect(frameClock.get(), afterPaintHandler);
        frameClock.reset();
        afterPaintHandler = 0;
    }

    // The application becoming active brings the calendar up to date.
    static void activeChanged(GObject* window, GParamSpec*, gpointer data);

    static void appearanceChanged(GObject*, GParamSpec*, gpointer data) {
        static_cast<Glue*>(data)->delegate->applyUnderPageBackground();
    }
};

// The shell's own bridges, as the launch made them; a slot whose bridge
// someone else provided stays empty here.
struct AppDelegate::ShellBridges {
    std::shared_ptr<AudioLifecycleBridge> audio;
    std::shared_ptr<FocusLifecycleBridge> focus;
    std::shared_ptr<FocusWindowBridge> focusWindow;
    std::shared_ptr<RitualNotificationBridge> notify;
    std::shared_ptr<SkyBridge> sky;
    std::shared_ptr<CalendarBridge> calendar;
    std::unique_ptr<EdsChangeWatcher> calendarWatcher;
    std::unique_ptr<DownloadSaver> downloads;
    bool openRitualAction = false;

    static void openRitual(GSimpleAction*, GVariant* parameter, gpointer data) {
        auto* bridges = static_cast<ShellBridges*>(data);
        if (!bridges->notify || !parameter ||
            !g_variant_is_of_type(parameter, G_VARIANT_TYPE_STRING))
            return;
        bridges->notify->clicked(std::string(g_variant_get_string(parameter, nullptr)));
    }
};

void AppDelegate::Glue::activeChanged(GObject* window, GParamSpec*, gpointer data) {
    AppDelegate& delegate = *static_cast<Glue*>(data)->delegate;
    if (gtk_window_is_active(GTK_WINDOW(window)) && delegate.shellBridges_->calendar)
        delegate.shellBridges_->calendar->refresh();
}

AppDelegate::AppDelegate(LaunchContext context)
    : context_(std::move(context)),
      router_(context_.appURL),
      glue_(std::make_unique<Glue>()),
      shellBridges_(std::make_unique<ShellBridges>()),
      partnerLinks_(std::make_unique<PartnerLaunchRouter>()),
      blocker_(makeBlocker()) {
    glue_->delegate = this;
    provideShellBridges();
    providePartnerBridge();
    TerminationFlow::Hooks hooks;
    hooks.askToQuit = [this](std::function<void(bool)> answer) {
        if (!window_) {
            answer(true);
            return;
        }
        gtk_window_present(window_.get());
        GtkWidget* dialog =
            gtk_message_dialog_new(window_.get(), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                   GTK_BUTTONS_NONE, "Quit Tovren?");
        gtk_message_dialog_format_secondary_text(
            GTK_MESSAGE_DIALOG(dialog), "Your focus session ends and nothing stays blocked.");
        gtk_dialog_add_button(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(dialog), "Quit", GTK_RESPONSE_ACCEPT);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        auto* pending = new std::function<void(bool)>(std::move(answer));
        g_signal_connect(dialog, "response",
                         G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
                             std::unique_ptr<std::function<void(bool)>> callback(
                                 static_cast<std::function<void(bool)>*>(data));
                             gtk_window_destroy(GTK_WINDOW(d));
                             (*callback)(response == GTK_RESPONSE_ACCEPT);
                         }),
                         pending);
        gtk_window_present(GTK_WINDOW(dialog));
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
    glue_->stopWatchingFrames();
    for (guint id : glue_->unixSignals) g_source_remove(id);
    if (application_) g_signal_handlers_disconnect_by_data(application_, glue_.get());
    if (GtkSettings* settings = launched_ ? gtk_settings_get_default() : nullptr) {
        g_signal_handlers_disconnect_by_data(settings, glue_.get());
    }
    if (application_) {
        for (const char* name : kActions)
            g_action_map_remove_action(G_ACTION_MAP(application_), name);
        if (shellBridges_->openRitualAction) {
            g_action_map_remove_action(G_ACTION_MAP(application_), ritualOpenAction);
        }
    }
    shellBridges_->downloads.reset();
    navigationGate_.reset();
    if (window_) gtk_window_destroy(window_.get());
    window_.reset();
    webView_.reset();
    stopBlockingSection_.reset();
}

void AppDelegate::provideBridge(PageBridgeSlot slot, BridgeFactory factory) {
    factories_[slot] = std::move(factory);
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
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        glue_->unixSignals.push_back(
            g_unix_signal_add(signal, Glue::terminationSignal, glue_.get()));
    }
}

void AppDelegate::buildMainMenu() {
    for (const char* name : kActions) {
        const GObjectPtr<GSimpleAction> action(g_simple_action_new(name, nullptr));
        g_signal_connect(action.get(), "activate", G_CALLBACK(Glue::action), glue_.get());
        g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(action.get()));
    }
    const auto accels = [this](const char* action, const char* accel) {
        const char* list[] = {accel, nullptr};
        gtk_application_set_accels_for_action(application_, action, list);
    };
    accels("app.reload", "<Control>r");
    accels("app.close-window", "<Control>w");
    accels("app.hide", "<Control>h");
    accels("app.quit", "<Control>q");

    const auto section = [](GMenu* menu,
                            std::initializer_list<std::pair<const char*, const char*>> items) {
        const GObjectPtr<GMenu> part(g_menu_new());
        for (const auto& [label, action] : items) g_menu_append(part.get(), label, action);
        g_menu_append_section(menu, nullptr, G_MENU_MODEL(part.get()));
    };

    const GObjectPtr<GMenu> appMenu(g_menu_new());
    // The blocker wiring shows "Stop blocking…" here while blocking runs.
    stopBlockingSection_.reset(g_menu_new());
    g_menu_append_section(appMenu.get(), nullptr, G_MENU_MODEL(stopBlockingSection_.get()));
    section(appMenu.get(), {{"Reload", "app.reload"}});
    section(appMenu.get(), {{"Close Window", "app.close-window"}});
    section(appMenu.get(), {{"Hide Tovren", "app.hide"}});
    section(appMenu.get(), {{"Quit Tovren", "app.quit"}});

    // The page's text fields take these keys themselves; the shortcuts are
    // shown, not installed, so a key press is never handled twice.
    const GObjectPtr<GMenu> editMenu(g_menu_new());
    for (const auto& [label, action, accel] :
         std::initializer_list<std::tuple<const char*, const char*, const char*>>{
             {"Undo", "app.undo", "<Control>z"},
             {"Cut", "app.cut", "<Control>x"},
             {"Copy", "app.copy", "<Control>c"},
             {"Paste", "app.paste", "<Control>v"},
             {"Select All", "app.select-all", "<Control>a"}}) {
        const GObjectPtr<GMenuItem> item(g_menu_item_new(label, action));
        g_menu_item_set_attribute(item.get(), "accel", "s", accel);
        g_menu_append_item(editMenu.get(), item.get());
    }

    const GObjectPtr<GMenu> mainMenu(g_menu_new());
    g_menu_append_submenu(mainMenu.get(), "Tovren", G_MENU_MODEL(appMenu.get()));
    g_menu_append_submenu(mainMenu.get(), "Edit", G_MENU_MODEL(editMenu.get()));
    gtk_application_set_menubar(application_, G_MENU_MODEL(mainMenu.get()));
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
    // The partner session store is made in every run and used only by the
    // copy that owns the server, which reads it once to decide whether the
    // page's own stored sign-in must be cleared.
    const bool owns = context_.ownership == ServerOwnership::own;
    partnerStore_ = makePartnerSessionStore(
        {context_.development, isolated, isolated && context_.settings.flags.keychain});
    if (owns) {
        switch (PartnerAuthCleanup::launchState(*partnerStore_)) {
            case PartnerAuthCleanup::LaunchState::stored:
                facts.partnerSession = LaunchFacts::PartnerSession::stored;
                break;
            case PartnerAuthCleanup::LaunchState::missing:
                facts.partnerSession = LaunchFacts::PartnerSession::none;
                break;
            case PartnerAuthCleanup::LaunchState::unavailable:
                facts.partnerSession = LaunchFacts::PartnerSession::unreadable;
                writeStandardError(PartnerAuthCleanup::unavailableLine);
                break;
        }
    }
    for (const PlannedRegistration& entry : planRegistrations(facts)) {
        if (entry.slot == PageBridgeSlot::partnerCleanupScript) {
            configuration.userScripts.emplace_back(PartnerAuthCleanup::script);
            continue;
        }
        if (entry.slot == PageBridgeSlot::pageSecretScript) {
            if (auto script =
                    AppNavigationPolicy::pageSecretScript(context_.pageSecret, context_.appURL)) {
                configuration.userScripts.push_back(std::move(*script));
            }
            continue;
        }
        const auto factory = factories_.find(entry.slot);
        if (factory == factories_.end() || entry.name.empty()) continue;
        router_.add(std::string(entry.name), factory->second(*this), entry.replies,
                    senderRefusal(entry.slot));
    }
    // Only the copy that owns the server has a partner bridge; elsewhere the
    // links stay waiting, and the window stays hidden below.
    if (partnerBridge_) {
        partnerLinks_->attach(partnerBridge_, true);
    } else if (!owns && partnerLinks_->waitingCount() > 0) {
        writeStandardError("Partner links queued: this app does not own the local server\n");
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
        if (shellBridges_->sky) ++shellBridges_->sky->documentGeneration;
        if (partnerBridge_) partnerBridge_->navigationStarted();
        if (shellBridges_->calendar) shellBridges_->calendar->navigationStarted();
    };
    navigationGate_->onCommit = [this] {
        if (partnerBridge_) partnerBridge_->documentDidCommit();
        documentChanged();
    };
    navigationGate_->onContentProcessTerminated = [this] { documentChanged(); };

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
    wireShellBridges();

    // Launch timing starts before the window shows, so that its first
    // mapping is measured; a copy that does not own the server and holds
    // partner links keeps the window hidden.
    if (owns || partnerLinks_->waitingCount() == 0) {
        startLaunchTiming();
        gtk_window_present(window_.get());
    }

    // The first load, with its time-out; the waiting page replaces a load
    // that does not arrive.
    navigationGate_->load(context_.appURL, std::chrono::seconds(4));

    // Power-off is watched once the window exists, so quitting can close it.
    watchPowerOff();
    startBlocker();
}

void AppDelegate::provideShellBridges() {
    const CurrentPageURL currentURL = [this]() -> std::optional<std::string> {
        const char* uri = webView_ ? webkit_web_view_get_uri(webView_->view()) : nullptr;
        return uri ? std::optional<std::string>(uri) : std::nullopt;
    };
    ShellBridges& bridges = *shellBridges_;
    provideBridge(PageBridgeSlot::audio, [currentURL, &bridges](AppDelegate& delegate) {
        bridges.audio =
            std::make_shared<AudioLifecycleBridge>(delegate.context_.appURL, currentURL);
        delegate.termination_->addKeepAlive([audio = std::weak_ptr(bridges.audio)] {
            const auto held = audio.lock();
            return held && held->core().keepsAppAlive();
        });
        return bridges.audio;
    });
    provideBridge(PageBridgeSlot::focus, [currentURL, &bridges](AppDelegate& delegate) {
        bridges.focus =
            std::make_shared<FocusLifecycleBridge>(delegate.context_.appURL, currentURL);
        delegate.termination_->addKeepAlive([focus = std::weak_ptr(bridges.focus)] {
            const auto held = focus.lock();
            return held && held->core().keepsAppAlive();
        });
        // The session ended: the full window comes back.
        bridges.focus->onSessionEnded = [&bridges] {
            if (bridges.focusWindow) bridges.focusWindow->restore();
        };
        return bridges.focus;
    });
    provideBridge(PageBridgeSlot::focusWindow, [currentURL, &bridges](AppDelegate& delegate) {
        bridges.focusWindow =
            std::make_shared<FocusWindowBridge>(delegate.context_.appURL, currentURL);
        return bridges.focusWindow;
    });
    provideBridge(PageBridgeSlot::external, [](AppDelegate& delegate) {
        auto open = delegate.context_.openExternally ? delegate.context_.openExternally
                                                     : AppNavigationGate::defaultOpener();
        return std::make_shared<MailExternalHandler>(
            [&delegate] { return delegate.context_.ownership; },
            [&delegate] { return delegate.context_.settings.port; }, std::move(open));
    });
    provideBridge(PageBridgeSlot::sky, [currentURL, &bridges](AppDelegate& delegate) {
        const LaunchContext& context = delegate.context_;
        SkySettings settings = SkySettings::fromBundle(context.info);
        settings.dataDir = context.settings.dataDir;
        auto open =
            context.openExternally ? context.openExternally : AppNavigationGate::defaultOpener();
        bridges.sky = SkyLaunch::makeBridge(
            SkyLaunch::chooseProvider(context.settings.flags.isolated,
                                      context.settings.flags.weatherOffline, settings),
            settings, "http://127.0.0.1:" + std::to_string(context.settings.port), currentURL,
            std::move(open), GLibMainQueue::main());
        return bridges.sky;
    });
    provideBridge(PageBridgeSlot::calendar, [currentURL, &bridges](AppDelegate& delegate) {
        const LaunchContext& context = delegate.context_;
        const AppSettings& settings = context.settings;
        bridges.calendar = makeDesktopCalendarBridge(
            originOf(context.appURL),
            calendarTitleFor(settings.flags.isolated && settings.flags.calendar,
                             context.development, settings.dataDir),
            calendarStateFile(settings.dataDir), GLibMainQueue::main());
        bridges.calendar->attachPage(currentURL, [&delegate](std::int64_t n) {
            if (!delegate.webView_) return;
            delegate.webView_->callAsync("window.__tovrenCalendarPoke?.(Number(n));",
                                         {{"n", std::to_string(n)}}, [](auto) {});
        });
        // Outside changes of the calendar store poke the page. On a desktop
        // the store's registry already runs, so this costs milliseconds.
        try {
            bridges.calendarWatcher =
                std::make_unique<EdsChangeWatcher>([calendar = std::weak_ptr(bridges.calendar)] {
                    if (auto held = calendar.lock()) held->storeChanged();
                });
        } catch (const std::exception& error) {
            writeStandardError(std::string("Calendar changes are not watched: ") + error.what() +
                               "\n");
        }
        // Wake and time-zone changes refresh the calendar.
        delegate.watchSystemChanges(calendarRefreshHandlers(bridges.calendar));
        return std::make_shared<CalendarPageHandler>(bridges.calendar);
    });
    provideBridge(PageBridgeSlot::notify, [currentURL, &bridges](AppDelegate& delegate) {
        auto center = delegate.context_.notificationCenter;
        if (!center) center = makeGioRitualNotificationCenter(G_APPLICATION(delegate.application_));
        bridges.notify = std::make_shared<RitualNotificationBridge>(
            delegate.context_.appURL, std::move(center), GLibMainQueue::main(), currentURL);
        return bridges.notify;
    });
}

void AppDelegate::providePartnerBridge() {
    provideBridge(PageBridgeSlot::native, [](AppDelegate& delegate) {
        delegate.partnerBridge_ = std::make_shared<PartnerBridge>(
            delegate.partnerStore_, originOf(delegate.context_.appURL));
        PartnerMessageHandler::Page page;
        page.currentURL = [&delegate]() -> std::optional<std::string> {
            const char* uri =
                delegate.webView_ ? webkit_web_view_get_uri(delegate.webView_->view()) : nullptr;
            return uri ? std::optional<std::string>(uri) : std::nullopt;
        };
        page.hasWebView = [&delegate] { return delegate.webView_ != nullptr; };
        page.documentId = [&delegate](std::function<void(std::optional<std::string>)> done) {
            if (!delegate.webView_) {
                done(std::nullopt);
                return;
            }
            delegate.webView_->callAsync(PartnerMessageHandler::documentIdScript, {},
                                         std::move(done));
        };
        return std::make_shared<PartnerMessageHandler>(delegate.partnerBridge_, std::move(page));
    });
}

void AppDelegate::wireShellBridges() {
    ShellBridges& bridges = *shellBridges_;
    if (bridges.focusWindow) bridges.focusWindow->setHost(makeGtkFocusWindowHost(window_.get()));
    if (bridges.notify) {
        bridges.notify->onOpen = [this] {
            if (window_) gtk_window_present(window_.get());
        };
        bridges.notify->runPageHook = [this](const std::string& route,
                                             std::function<void(bool)> done) {
            if (!webView_) return;
            webView_->callAsync(RitualNotificationBridge::pageHookScript, {{"route", route}},
                                [done = std::move(done)](std::optional<std::string> result) {
                                    done(result.value_or("") == "true");
                                });
        };
        if (application_) {
            // A click on a ritual notification activates this action.
            const GObjectPtr<GSimpleAction> action(
                g_simple_action_new(ritualOpenAction, G_VARIANT_TYPE_STRING));
            g_signal_connect(action.get(), "activate", G_CALLBACK(ShellBridges::openRitual),
                             shellBridges_.get());
            g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(action.get()));
            bridges.openRitualAction = true;
        }
    }
    // The downloads that the navigation gate lets start.
    bridges.downloads = std::make_unique<DownloadSaver>(context_.appURL);
    bridges.downloads->attach(webView_->view());
}

DownloadSaver* AppDelegate::downloadSaver() const { return shellBridges_->downloads.get(); }

void AppDelegate::documentChanged() {
    blockerDocumentChanged();
    ShellBridges& bridges = *shellBridges_;
    if (bridges.audio) bridges.audio->core().beginDocument();
    if (bridges.focus) bridges.focus->core().beginDocument();
    if (bridges.focusWindow) bridges.focusWindow->restore();
}

void AppDelegate::startLaunchTiming() {
    const auto started = ProcessInfo::startTime(getpid());
    if (!started) return;
    std::optional<std::filesystem::path> log;
    if (context_.settings.flags.isolated) {
        if (const auto& dataDir = context_.settings.dataDir) log = AppPaths::agentLogFile(*dataDir);
    } else {
        log = AppPaths::agentLogFile();
    }
    if (!log) return;
    logQueue_ = std::make_unique<SerialQueue>("com.quelvarion.tovren.launch-timing");
    launchTiming_ =
        std::make_unique<LaunchTiming>(*started, *log, SystemClock::shared(), *logQueue_);
    g_signal_connect(window_.get(), "map", G_CALLBACK(Glue::windowMapped), glue_.get());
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

void AppDelegate::watchPowerOff() {
    shutdownDelay_ = std::make_unique<ShutdownDelay>(
        [](const std::string& line) { writeStandardError(line + "\n"); });
    shutdownDelay_->onPrepareForShutdown = [this](bool starting) {
        if (!starting) {
            termination_->powerOffCancelled();
            shutdownDelay_->acquire();
            return;
        }
        termination_->willPowerOff();
        // A focus session ends through the page; the delay is handed back
        // when that is done or its time is up. Otherwise at once.
        if (termination_->hasSessionToEnd()) {
            requestTermination();
        } else {
            shutdownDelay_->release();
        }
    };
    // Sleeping ends nothing: logind may suspend at once, and the delay is
    // taken again on waking.
    shutdownDelay_->onPrepareForSleep = [this](bool starting) {
        if (starting) {
            shutdownDelay_->release();
        } else {
            shutdownDelay_->acquire();
        }
    };
    shutdownDelay_->start();
}

void AppDelegate::sessionWillEnd() {
    if (!termination_->hasSessionToEnd()) return;  // nothing to finish: the session may end
    if (application_ && !logoutInhibit_) {
        logoutInhibit_ = gtk_application_inhibit(
            application_, window_.get(), GTK_APPLICATION_INHIBIT_LOGOUT, ShutdownDelay::why);
    }
    termination_->willPowerOff();
    requestTermination();
}

void AppDelegate::releaseEndOfSessionHolds() {
    if (logoutInhibit_ && application_) gtk_application_uninhibit(application_, logoutInhibit_);
    logoutInhibit_ = 0;
    if (shutdownDelay_) shutdownDelay_->release();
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
    hooks.writeError = writeStandardError;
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

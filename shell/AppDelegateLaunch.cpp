// The delegate's launch sequence: the page bridges and user scripts in the
// plan's order, the web view over them, the navigation gate, the main window
// and the first load; and what follows each document the page shows.
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include "agent/AgentdInstaller.h"
#include "guards/AppNavigationPolicy.h"
#include "partners/core/PartnerAuthCleanup.h"
#include "partners/core/PartnerLaunchRouter.h"
#include "platform/Bundle.h"
#include "shell/AgentdLaunch.h"
#include "shell/AppDelegate.h"
#include "shell/AppDelegateGlue.h"
#include "shell/AppNavigationGate.h"
#include "shell/DownloadSaver.h"
#include "shell/GtkFocusWindowHost.h"
#include "shell/PageWebView.h"
#include "shell/PartnerStoreDecision.h"
#include "shell/RitualNotificationBridge.h"
#include "shell/WindowLaunchTiming.h"

namespace tovren {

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
        } else if (const ShellBridgeFactory make = shellBridgeFactory(entry.slot)) {
            router_.add(entry, make(*this));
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
    navigationGate_->onFinish = [this] {
        // The waiting page shown while the address does not answer is no
        // load of the application's page.
        if (!AppNavigationPolicy::isAppOrigin(currentPageURL(), context_.appURL)) return;
        blockerPageLoaded();
        termination_->pageLoaded();
    };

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

}  // namespace tovren

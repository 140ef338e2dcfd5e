#include "shell/AppNavigationGate.h"

#include <webkit/webkit.h>

#include "guards/AppNavigationPolicy.h"
#include "platform/InheritedDescriptors.h"
#include "shell/LoadLimit.h"
#include "shell/PageReloadLimit.h"
#include "shell/WaitingPage.h"
#include "support/Log.h"

namespace tovren {

using Decision = AppNavigationPolicy::Decision;

namespace {

// Why the page's process ended, as the waiting page and the log say it.
std::string endedBecause(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            return "it used more memory than it may";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
            return "it was ended";
        case WEBKIT_WEB_PROCESS_CRASHED:
            break;
    }
    return "it crashed";
}

}  // namespace

struct AppNavigationGate::Signals {
    Signals(Queue& queue, const Clock& clock) : limit(queue), clock(clock) {}

    AppNavigationGate* gate = nullptr;
    LoadLimit limit;
    bool stoppedByTimer = false;
    // The limit showed the waiting page, which has not committed yet.
    bool waitingAfterLimit = false;
    const Clock& clock;
    PageReloadLimit reloads;
    // What the last load() asked for: the page a lost process brings back.
    std::string lastURL;
    std::chrono::milliseconds lastLimit{std::chrono::seconds(4)};

    // A URL is handed to the system at most once per main-frame load, however
    // many of the load's stages refuse it.
    bool openedThisLoad = false;

    bool apply(const Decision& decision) {
        if (decision.kind == Decision::Kind::openExternally && gate->open_ && !openedThisLoad) {
            openedThisLoad = true;
            gate->open_(decision.url);
        }
        return decision.kind == Decision::Kind::allow;
    }

    // The main-frame rule for the URL the main frame is loading; answers
    // whether the load may go on.
    bool allowMainFrame(const std::optional<std::string>& url) {
        return apply(AppNavigationPolicy::decideResponse(url, gate->appURL_, true));
    }

    // Opens a new-window request's URL; no load of the view is involved.
    void applyNewWindow(const std::optional<std::string>& url) {
        const auto decision = AppNavigationPolicy::decideNewWindow(url, gate->appURL_);
        if (decision.kind == Decision::Kind::openExternally && gate->open_)
            gate->open_(decision.url);
    }

    static std::optional<std::string> text(const char* value) {
        return value ? std::optional<std::string>(value) : std::nullopt;
    }

    static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer data) {
        auto* self = static_cast<Signals*>(data);
        switch (type) {
            case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
            case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
                // Sub-frames may load anything, and the main frame is held to the
                // policy when its load starts, redirects, answers or fails; a
                // new-window request goes on to "create", which never makes a view.
                webkit_policy_decision_use(decision);
                return TRUE;
            case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
                auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
                const gboolean mainFrame =
                    webkit_response_policy_decision_is_main_frame_main_resource(response);
                const auto url = text(webkit_uri_response_get_uri(
                    webkit_response_policy_decision_get_response(response)));
                if (!mainFrame || self->allowMainFrame(url)) {
                    // The address answered: the page commits once the web
                    // process has this decision, however late the commit
                    // reaches this loop.
                    if (mainFrame) self->limit.end();
                    webkit_policy_decision_use(decision);
                } else {
                    webkit_policy_decision_ignore(decision);
                }
                return TRUE;
            }
            default:
                return FALSE;
        }
    }

    static GtkWidget* create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
        auto* self = static_cast<Signals*>(data);
        const auto url =
            text(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
        self->applyNewWindow(url);
        return nullptr;  // no second web view, ever
    }

    static void loadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<Signals*>(data);
        AppNavigationGate& gate = *self->gate;
        switch (event) {
            case WEBKIT_LOAD_STARTED: {
                self->stoppedByTimer = false;
                self->openedThisLoad = false;
                if (gate.onStartProvisional) gate.onStartProvisional();
                // The earliest moment the main frame's own load is known: one that
                // leaves the application stops here.
                const auto url = text(webkit_web_view_get_uri(view));
                if (url && !self->allowMainFrame(url)) webkit_web_view_stop_loading(view);
                break;
            }
            case WEBKIT_LOAD_REDIRECTED: {
                const auto url = text(webkit_web_view_get_uri(view));
                if (url && !self->allowMainFrame(url)) webkit_web_view_stop_loading(view);
                break;
            }
            case WEBKIT_LOAD_COMMITTED:
                self->waitingAfterLimit = false;
                self->limit.end();
                if (gate.onCommit) gate.onCommit();
                break;
            case WEBKIT_LOAD_FINISHED:
                if (gate.onFinish) gate.onFinish();
                break;
        }
    }

    static gboolean loadFailed(WebKitWebView* view, WebKitLoadEvent event, const char* failingURI,
                               GError* error, gpointer data) {
        auto* self = static_cast<Signals*>(data);
        AppNavigationGate& gate = *self->gate;
        // Only a failed provisional load is handled; a failure after commit
        // keeps the page as it is.
        if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED) return FALSE;
        self->limit.end();
        // A load the limit stopped before the web process had begun it can
        // still begin afterwards and cancel the waiting page in its turn,
        // which would leave an empty page that tries nothing: stopped again
        // now that it runs, the waiting page goes in once more.
        const std::string failing = failingURI ? failingURI : "";
        if (self->waitingAfterLimit && (failing.empty() || failing == "about:blank")) {
            webkit_web_view_stop_loading(view);
            if (gate.onUnreachable) gate.onUnreachable(view);
            return TRUE;
        }
        if (self->stoppedByTimer) return TRUE;  // the timer already showed the waiting page
        const std::string domain = error ? g_quark_to_string(error->domain) : "";
        const int code = error ? error->code : 0;
        const std::string url = failingURI ? failingURI : "";
        switch (failureAction(url, gate.appURL_, domain, code)) {
            case FailureAction::showWaitingPage:
                if (gate.onUnreachable) gate.onUnreachable(view);
                break;
            case FailureAction::openExternally:
                self->allowMainFrame(url);
                break;
            case FailureAction::nothing:
                break;
        }
        return TRUE;  // never WebKit's own error page
    }

    static void processTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                  gpointer data) {
        auto* self = static_cast<Signals*>(data);
        if (self->gate->onContentProcessTerminated) self->gate->onContentProcessTerminated();
        self->loadAgain(view, reason);
    }

    // Without its process the window keeps its last picture but answers
    // nothing: the page comes back in a new one, or the waiting page says
    // why it does not.
    void loadAgain(WebKitWebView* view, WebKitWebProcessTerminationReason reason) {
        const std::string why = endedBecause(reason);
        const std::string url = lastURL.empty() ? gate->appURL_ : lastURL;
        const auto wait = reloads.ended(clock.monotonicNow());
        if (!wait) {
            logLine("the page's process ended (" + why + "); loading the page again");
            gate->load(url, lastLimit);
            return;
        }
        const auto window = reloads.window();
        const std::string within = window == std::chrono::minutes(1)
                                       ? "a minute"
                                       : std::to_string(window.count()) + " seconds";
        const std::string reasonText = "The page's process ended " +
                                       std::to_string(reloads.limit() + 1) + " times within " +
                                       within + " (" + why + ").";
        logLine("the page's process ended (" + why + "), too often to load the page again now");
        limit.end();
        // Showing it may start a new process, which inherits what is not
        // marked.
        closeInheritedDescriptorsOnExec();
        webkit_web_view_load_html(view, WaitingPage::html(url, reasonText, *wait).c_str(), nullptr);
    }

    static gboolean scriptDialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data) {
        auto* self = static_cast<Signals*>(data);
        AppNavigationGate& gate = *self->gate;
        const auto type = webkit_script_dialog_get_dialog_type(dialog);
        if (type == WEBKIT_SCRIPT_DIALOG_PROMPT)
            return TRUE;  // no text-input panels: the page gets null
        if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
            webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
            return TRUE;
        }
        const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
        // The extension answers panels of every other frame in the web
        // process; what reaches here comes from the main frame, whose
        // document must be of the application's origin.
        const auto location =
            AppNavigationPolicy::locationOrigin(text(webkit_web_view_get_uri(view)).value_or(""));
        if (!JavaScriptPanel::allowed(PageFrame{true, location.value_or("")}, gate.appURL_) ||
            !gate.presentPanel) {
            if (confirm) webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
            return TRUE;
        }
        // The panel may answer at once or later; a later answer closes the
        // dialog itself, one given during this handler lets WebKit finish it.
        struct Pending {
            WebKitScriptDialog* dialog;
            bool confirm;
            bool inHandler = true;
            bool answered = false;
        };
        auto pending =
            std::make_shared<Pending>(Pending{webkit_script_dialog_ref(dialog), confirm});
        auto* root = gtk_widget_get_root(GTK_WIDGET(view));
        GtkWindow* window = root && GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr;
        JavaScriptPanel panel{
            confirm ? JavaScriptPanel::Kind::confirm : JavaScriptPanel::Kind::alert,
            webkit_script_dialog_get_message(dialog)};
        gate.presentPanel(panel, window, [pending](bool ok) {
            if (pending->answered) return;
            pending->answered = true;
            if (pending->confirm) webkit_script_dialog_confirm_set_confirmed(pending->dialog, ok);
            if (!pending->inHandler) webkit_script_dialog_close(pending->dialog);
            webkit_script_dialog_unref(pending->dialog);
        });
        pending->inHandler = false;
        return TRUE;
    }

    static void downloadStarted(WebKitNetworkSession*, WebKitDownload* download, gpointer data) {
        auto* self = static_cast<Signals*>(data);
        if (webkit_download_get_web_view(download) != self->gate->view_.get()) return;
        const auto url = text(webkit_uri_request_get_uri(webkit_download_get_request(download)));
        const auto page = text(webkit_web_view_get_uri(self->gate->view_.get()));
        if (!AppNavigationPolicy::isAppOrigin(page, self->gate->appURL_) ||
            !AppNavigationPolicy::mayDownload(url, self->gate->appURL_)) {
            webkit_download_cancel(download);
        }
    }

    void loadTimedOut() {
        stoppedByTimer = true;
        waitingAfterLimit = true;
        webkit_web_view_stop_loading(gate->view_.get());
        if (gate->onUnreachable) gate->onUnreachable(gate->view_.get());
    }
};

AppNavigationGate::FailureAction AppNavigationGate::failureAction(std::string_view failingURL,
                                                                  std::string_view appURL,
                                                                  std::string_view errorDomain,
                                                                  int code) {
    // A load that was cancelled, or stopped by a policy decision, shows
    // nothing. A cancelled load of a URL that leaves the application was
    // stopped by the web-process extension before its request left: the
    // browser gets it, once per load like every other stage. Any other
    // failure of a URL that the main frame may not load (an outside page that
    // cannot be reached, another application's scheme, which WebKitGTK cannot
    // show) gets the main-frame rule; only a failure of the application's own
    // address shows the waiting page.
    const auto decision =
        AppNavigationPolicy::decideResponse(std::string(failingURL), appURL, true);
    if (!AppNavigationPolicy::showsOfflinePage(errorDomain, code)) {
        const bool cancelled = errorDomain == "WebKitNetworkError" && code == 302;
        return cancelled && decision.kind == Decision::Kind::openExternally
                   ? FailureAction::openExternally
                   : FailureAction::nothing;
    }
    switch (decision.kind) {
        case Decision::Kind::openExternally:
            return FailureAction::openExternally;
        case Decision::Kind::cancel:
            return FailureAction::nothing;
        case Decision::Kind::allow:
            break;
    }
    return FailureAction::showWaitingPage;
}

AppNavigationGate::AppNavigationGate(std::string appURL, Opener open, Queue& limitQueue,
                                     const Clock& clock)
    : appURL_(std::move(appURL)),
      open_(std::move(open)),
      signals_(std::make_unique<Signals>(limitQueue, clock)) {
    signals_->gate = this;
}

AppNavigationGate::~AppNavigationGate() {
    if (view_) {
        g_signal_handlers_disconnect_by_data(view_.get(), signals_.get());
        g_signal_handlers_disconnect_by_data(webkit_web_view_get_network_session(view_.get()),
                                             signals_.get());
    }
}

void AppNavigationGate::attach(WebKitWebView* view) {
    if (view_ || !view) return;
    view_ = retained(view);
    Signals* s = signals_.get();
    g_signal_connect(view, "decide-policy", G_CALLBACK(Signals::decidePolicy), s);
    g_signal_connect(view, "create", G_CALLBACK(Signals::create), s);
    g_signal_connect(view, "load-changed", G_CALLBACK(Signals::loadChanged), s);
    g_signal_connect(view, "load-failed", G_CALLBACK(Signals::loadFailed), s);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(Signals::processTerminated), s);
    g_signal_connect(view, "script-dialog", G_CALLBACK(Signals::scriptDialog), s);
    g_signal_connect(webkit_web_view_get_network_session(view), "download-started",
                     G_CALLBACK(Signals::downloadStarted), s);
}

void AppNavigationGate::load(const std::string& url, std::chrono::milliseconds limit) {
    if (!view_) return;
    Signals* s = signals_.get();
    s->lastURL = url;
    s->lastLimit = limit;
    s->limit.start(limit, [s] { s->loadTimedOut(); });
    // A load may start the page's process (and its sandbox's bus proxy),
    // which inherit every descriptor not marked by then.
    closeInheritedDescriptorsOnExec();
    webkit_web_view_load_uri(view_.get(), url.c_str());
}

AppNavigationGate::Opener AppNavigationGate::defaultOpener() {
    return [](const std::string& url) {
        g_app_info_launch_default_for_uri_async(url.c_str(), nullptr, nullptr, nullptr, nullptr);
    };
}

}  // namespace tovren

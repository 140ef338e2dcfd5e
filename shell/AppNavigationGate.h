#pragma once
// The one navigation and UI delegate of the application's web view. It turns
// the decisions of AppNavigationPolicy into web-view policies, opens links
// that leave the application in the system's own applications, refuses every
// second window, keeps downloads and script panels to the application's own
// page, and reports each page load to the delegate through hooks.
//
// WebKitGTK does not tell a navigation action of the main frame from one of a
// sub-frame, so the main-frame rules are applied where the main frame's own
// load is known: when its provisional load starts, at a server redirect, at
// its navigation response, and when it fails (URLs that load nothing, such as
// other applications' schemes, outside pages that cannot be reached, and
// loads that the web-process extension stopped before their request left the
// application).
//
// When the page's web process ends, the page is loaded again, as the last
// load asked, a few times a minute at most (PageReloadLimit); past that the
// waiting page says why and tries again later.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/JavaScriptPanel.h"
#include "platform/GLibMainQueue.h"
#include "platform/GObjectPtr.h"
#include "support/Clock.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWindow GtkWindow;

namespace tovren {

class AppNavigationGate {
public:
    using Opener = std::function<void(const std::string& url)>;

    // What a failed provisional main-frame load leads to.
    enum class FailureAction { showWaitingPage, openExternally, nothing };
    static FailureAction failureAction(std::string_view failingURL, std::string_view appURL,
                                       std::string_view errorDomain, int code);

    // The limit of load() counts on `limitQueue`; the loads again after the
    // page's process ended are counted on `clock`.
    AppNavigationGate(std::string appURL, Opener open, Queue& limitQueue = GLibMainQueue::main(),
                      const Clock& clock = SystemClock::shared());
    ~AppNavigationGate();
    AppNavigationGate(const AppNavigationGate&) = delete;
    AppNavigationGate& operator=(const AppNavigationGate&) = delete;

    // Becomes the view's navigation and UI delegate; once.
    void attach(WebKitWebView* view);
    // Loads the URL; when the address has not answered within `limit`
    // (neither its response nor a commit or failure arrived), stops the load
    // and reports the address unreachable.
    void load(const std::string& url, std::chrono::milliseconds limit);

    // Hands a URL to the system: the default browser, or the application
    // registered for its scheme.
    static Opener defaultOpener();

    std::function<void()> onCommit;
    std::function<void()> onStartProvisional;
    std::function<void()> onFinish;
    // The page's process ended; the page is loaded again after this.
    std::function<void()> onContentProcessTerminated;
    std::function<void(WebKitWebView*)> onUnreachable;
    std::function<void(const JavaScriptPanel&, GtkWindow*, std::function<void(bool)>)>
        presentPanel = JavaScriptPanel::present;

    const std::string& appURL() const { return appURL_; }

private:
    struct Signals;
    std::string appURL_;
    Opener open_;
    GObjectPtr<WebKitWebView> view_;
    std::unique_ptr<Signals> signals_;
};

}  // namespace tovren

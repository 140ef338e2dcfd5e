#pragma once
// The application's web view: a WebKitGTK view with its own web context (which
// loads the page-message extension), a persistent or ephemeral network
// session, the user agent's application name, the user scripts, and the
// script-message handlers of a PageMessageRouter. Every page message arrives
// with the frame that sent it; a message of a handler with reply is answered
// once, which settles the page's promise.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/GObjectPtr.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWidget GtkWidget;

namespace tovren {

class PageMessageRouter;
class PageAccessibility;

struct WebViewConfiguration {
    // The user agent ends with "<applicationName>/<applicationVersion>".
    std::string applicationName = "TovrenMac";
    std::string applicationVersion = "dev";
    // A non-persistent website store (test runs).
    bool ephemeral = false;
    // The folder that holds the page-message extension.
    std::filesystem::path extensionsFolder;
    // The application's web address; the extension keeps script panels to
    // the main frame of its origin.
    std::string appURL;
    // Injected at document start, in the main frame only, in the page's world.
    std::vector<std::string> userScripts;
};

class PageWebView {
public:
    // `router` must outlive the view; its handlers are fixed from now on.
    PageWebView(const WebViewConfiguration& configuration, const PageMessageRouter& router);
    ~PageWebView();
    PageWebView(const PageWebView&) = delete;
    PageWebView& operator=(const PageWebView&) = delete;

    WebKitWebView* view() const { return view_.get(); }
    GtkWidget* widget() const;

    // Runs `body` as the body of an async function in the page's main frame
    // and world, with the named text arguments as its parameters; `done` gets
    // the JSON text of the result ("null" for undefined), or nullopt when the
    // call failed.
    void callAsync(const std::string& body,
                   const std::vector<std::pair<std::string, std::string>>& arguments,
                   std::function<void(std::optional<std::string>)> done) const;

    // The message names shared with the extension.
    static constexpr const char* messageName = "tovren.page-message";

private:
    GObjectPtr<WebKitWebView> view_;
    const PageMessageRouter& router_;
    // The page's accessible tree where GTK leaves it out.
    std::unique_ptr<PageAccessibility> accessibility_;
};

}  // namespace tovren

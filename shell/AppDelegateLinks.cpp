// The links the application is asked to open: made on first use, over the
// partner links that wait for a bridge.
#include <gtk/gtk.h>

#include "platform/GLibMainQueue.h"
#include "shell/AppDelegate.h"
#include "shell/IncomingLinks.h"
#include "shell/PageWebView.h"
#include "support/Clock.h"

namespace tovren {

// The first call can come before launch has made the web view or the window, so the hooks read
// those members when they run instead of capturing their values. Later calls return the same
// object.
IncomingLinks& AppDelegate::incomingLinks() {
    if (incomingLinks_) return *incomingLinks_;
    IncomingLinks::Hooks hooks;
    hooks.hasWebView = [this] { return webView_ != nullptr; };
    // Precondition: webView_ exists. This hook does not test it, so hasWebView has to be asked
    // first.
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

// Links given at process start and links that arrive later both go through here.
void AppDelegate::openURLs(const std::vector<std::string>& urls) { incomingLinks().open(urls); }

}  // namespace tovren

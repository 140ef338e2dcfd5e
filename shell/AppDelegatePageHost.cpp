// The delegate as the page's host: what every page bridge is made over, and
// what the shell lends its own.
#include <unistd.h>
#include <webkit/webkit.h>

#include "partners/core/PartnerBridge.h"
#include "shell/AppDelegate.h"
#include "shell/AppNavigationGate.h"
#include "shell/GioRitualNotificationCenter.h"
#include "shell/PageWebView.h"
#include "support/Url.h"

namespace tovren {

std::string AppDelegate::appOrigin() const {
    const auto parts = splitUrl(context_.appURL);
    if (!parts) return {};
    std::string origin = parts->scheme + "://" + parts->host;
    if (parts->port) origin += ":" + std::to_string(*parts->port);
    return origin;
}

std::optional<std::string> AppDelegate::currentPageURL() const {
    // WebKit owns the returned text and gives null before anything has loaded, so it is copied, or
    // reported as nullopt.
    const char* uri = webView_ ? webkit_web_view_get_uri(webView_->view()) : nullptr;
    return uri ? std::optional<std::string>(uri) : std::nullopt;
}

void AppDelegate::callPage(const std::string& body,
                           const std::vector<std::pair<std::string, std::string>>& arguments,
                           PageResult done) {
    // Without a web view, done is still called, at once and with nullopt, so the caller is not
    // left waiting.
    if (!webView_) {
        done(std::nullopt);
        return;
    }
    webView_->callAsync(body, arguments, std::move(done));
}

PageBridgeHost::OpenURL AppDelegate::opener() const {
    return context_.openExternally ? context_.openExternally : AppNavigationGate::defaultOpener();
}

void AppDelegate::writeError(std::string_view line) {
    std::size_t written = 0;
    // write may take only part of the line. If it takes 6 of 10 bytes, the next round offers the
    // remaining 4. An error or a zero result drops the rest.
    while (written < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
}

void AppDelegate::onNavigationStarted(std::function<void()> handler) {
    hooks_.navigationStarted.push_back(std::move(handler));
}
void AppDelegate::onDocumentCommitted(std::function<void()> handler) {
    hooks_.documentCommitted.push_back(std::move(handler));
}
void AppDelegate::onDocumentChanged(std::function<void()> handler) {
    hooks_.documentChanged.push_back(std::move(handler));
}
void AppDelegate::onWindowActive(std::function<void()> handler) {
    hooks_.windowActive.push_back(std::move(handler));
}
// Launch runs these handlers once, right after it makes the window, so one added later is not
// called.
void AppDelegate::onWindowReady(std::function<void()> handler) {
    hooks_.windowReady.push_back(std::move(handler));
}

// Without a centre in the context, each call makes a new one; nothing is cached here.
std::shared_ptr<RitualNotificationCenter> AppDelegate::notificationCenter() {
    if (context_.notificationCenter) return context_.notificationCenter;
    return makeGioRitualNotificationCenter(G_APPLICATION(application_));
}

void AppDelegate::addKeepAlive(std::function<bool()> reason) {
    termination_->addKeepAlive(std::move(reason));
}

// Launch sets partnerStore_ before it makes the bridges, and afterwards attaches the waiting links
// to the bridge kept here.
std::shared_ptr<PartnerBridge> AppDelegate::makePartnerBridge() {
    partnerBridge_ = std::make_shared<PartnerBridge>(partnerStore_, appOrigin());
    return partnerBridge_;
}

}  // namespace tovren

#pragma once
// What a page bridge's factory may ask of the window that hosts the page: the
// application's address and the page shown now, scripts run in the page, the
// moments a document begins and ends, and the run's settings. The shell is
// the one host; each subsystem makes its own bridge over it, so that no
// bridge needs the shell's own types.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/SystemChangeMonitor.h"

namespace tovren {

class BundleInfo;
struct AppSettings;

class PageBridgeHost {
public:
    using PageResult = std::function<void(std::optional<std::string>)>;
    using OpenURL = std::function<void(const std::string&)>;

    virtual ~PageBridgeHost() = default;

    // The web address as loaded, and its origin as the bridges trust it:
    // scheme, "://", host, and ":" with the port when the address writes one.
    virtual const std::string& appURL() const = 0;
    virtual std::string appOrigin() const = 0;
    // The page the web view shows now; none before the web view or its
    // first address.
    virtual std::optional<std::string> currentPageURL() const = 0;
    virtual bool hasPage() const = 0;
    // Runs `body` as an async function in the page with these string
    // arguments; `done` gets its result, or none without a page.
    virtual void callPage(const std::string& body,
                          const std::vector<std::pair<std::string, std::string>>& arguments,
                          PageResult done) = 0;
    // Hands a URL that leaves the application to the system.
    virtual OpenURL opener() const = 0;

    virtual const AppSettings& settings() const = 0;
    virtual const BundleInfo& bundleInfo() const = 0;
    virtual bool development() const = 0;
    // One line on standard error (the caller gives its line feed).
    virtual void writeError(std::string_view line) = 0;

    // Handlers run in the order they were added: a main-frame load begins;
    // a load committed; a load committed or the web content process ended;
    // the main window became active.
    virtual void onNavigationStarted(std::function<void()> handler) = 0;
    virtual void onDocumentCommitted(std::function<void()> handler) = 0;
    virtual void onDocumentChanged(std::function<void()> handler) = 0;
    virtual void onWindowActive(std::function<void()> handler) = 0;
    // Wake, clock, zone and day changes, through the shell's one watch.
    virtual void watchSystemChanges(SystemChangeMonitor::Handlers handlers) = 0;
};

}  // namespace tovren

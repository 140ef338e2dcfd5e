#pragma once
// The application's delegate: when launching has finished it builds the web
// view with its page bridges and user scripts, the navigation gate and the
// main window, starts launch timing and loads the web address; it answers
// quit requests and the closing of the main window, and stops what the
// server owns when the application ends.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/shell/LaunchFlags.h"
#include "app/shell/LaunchRegistrations.h"
#include "app/shell/PageMessageRouter.h"
#include "app/shell/TerminationFlow.h"
#include "guards/PageMessage.h"
#include "guards/ServerOwnership.h"
#include "platform/BundleInfo.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;
typedef struct _GMenu GMenu;

namespace tovren {

class AppNavigationGate;
class LaunchTiming;
class PageWebView;
class SerialQueue;
class StaticServer;

// What start-up decided before the delegate exists; read only afterwards.
struct LaunchContext {
    std::string appURL;           // the web address
    std::string offlineHtml;      // the waiting page for it
    ServerOwnership ownership = ServerOwnership::failed;
    std::string pageSecret;
    std::string sidecarToken;
    LaunchFlags flags;
    BundleInfo info;
    bool development = false;
    std::filesystem::path extensionsFolder;  // the page-message extension
    StaticServer* embeddedServer = nullptr;  // owned by start-up, for the whole run
    // Hands URLs that leave the application to the system; empty: the
    // navigation gate's default opener.
    std::function<void(const std::string&)> openExternally;
};

class AppDelegate {
public:
    // Makes the page bridge of a slot; the launch registers what the plan asks
    // for and a factory exists for.
    using BridgeFactory = std::function<std::shared_ptr<PageMessageHandler>(AppDelegate&)>;

    explicit AppDelegate(LaunchContext context);
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    void provideBridge(PageBridgeSlot slot, BridgeFactory factory);

    // Connects to the application's start-up, activation and shutdown.
    void install(GtkApplication* application);

    // The launch sequence; once.
    void applicationDidFinishLaunching();
    // A quit request from the menu, the keyboard or a signal.
    void requestTermination();
    // The main window asked to close; answers whether it may.
    bool windowShouldClose();
    // Launched again while running: shows the hidden main window.
    void reopen();
    // The application ends.
    void applicationWillTerminate();

    const LaunchContext& context() const { return context_; }
    const PageMessageRouter& router() const { return router_; }
    PageWebView* webView() const { return webView_.get(); }
    AppNavigationGate* navigationGate() const { return navigationGate_.get(); }
    GtkWindow* window() const { return window_; }
    TerminationFlow& termination() { return *termination_; }
    GMenu* stopBlockingSection() const { return stopBlockingSection_; }

private:
    void buildMainMenu();
    void startLaunchTiming();
    void watchPowerOff();
    void applyUnderPageBackground();

    LaunchContext context_;
    GtkApplication* application_ = nullptr;
    PageMessageRouter router_;
    std::map<PageBridgeSlot, BridgeFactory> factories_;
    std::unique_ptr<PageWebView> webView_;
    std::unique_ptr<AppNavigationGate> navigationGate_;
    std::unique_ptr<SerialQueue> logQueue_;
    std::unique_ptr<LaunchTiming> launchTiming_;
    std::unique_ptr<TerminationFlow> termination_;
    GtkWindow* window_ = nullptr;
    GMenu* stopBlockingSection_ = nullptr;
    bool launched_ = false;
    struct Glue;
    std::unique_ptr<Glue> glue_;
};

}  // namespace tovren

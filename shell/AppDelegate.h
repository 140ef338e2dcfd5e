#pragma once
// The application's delegate: when launching has finished it builds the web
// view with its page bridges and user scripts, the navigation gate and the
// main window, starts launch timing and loads the web address; it answers
// quit requests and the closing of the main window, and stops what the
// server owns when the application ends.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blocker/core/BlockerActiveHost.h"
#include "settings/AppSettings.h"
#include "shell/LaunchRegistrations.h"
#include "shell/PageMessageRouter.h"
#include "shell/ShellBridgeHost.h"
#include "shell/TerminationFlow.h"
#include "guards/PageMessage.h"
#include "platform/BundleInfo.h"
#include "platform/GObjectPtr.h"
#include "platform/SystemChangeMonitor.h"
#include "support/ServerOwnership.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;
typedef struct _GMenu GMenu;

namespace tovren {

class AgentdInstaller;
class AppMenus;
class BlockerBridge;
class BlockerWiring;
class AppNavigationGate;
class AgentdStatus;
class DownloadSaver;
class WindowLaunchTiming;
class PageWebView;
class RitualNotificationCenter;
class ShutdownDelay;
class StaticServer;
class SystemChangeListeners;
class IncomingLinks;
class PartnerBridge;
class PartnerLaunchRouter;
class PartnerSessionStore;
struct ShellPageBridges;

// What start-up decided before the delegate exists; read only afterwards.
struct LaunchContext {
    std::string appURL;       // the web address
    std::string offlineHtml;  // the waiting page for it
    ServerOwnership ownership = ServerOwnership::failed;
    std::string pageSecret;
    std::string sidecarToken;
    AppSettings settings;  // read once at start-up
    BundleInfo info;
    bool development = false;
    std::filesystem::path extensionsFolder;  // the page-message extension
    StaticServer* embeddedServer = nullptr;  // owned by start-up, for the whole run
    // The agent daemon's status: its supervisor reports, the server reads.
    std::shared_ptr<AgentdStatus> agentd;
    AgentdInstaller* agentdInstaller = nullptr;  // owned by start-up, for the whole run
    // Hands URLs that leave the application to the system; empty: the
    // navigation gate's default opener.
    std::function<void(const std::string&)> openExternally;
    // tovren:// links this process was started with; opened before launching
    // finishes.
    std::vector<std::string> openedLinks;
    // Whether the bundle may post notifications; unset: decided from the
    // running bundle.
    std::optional<bool> bundleCanNotify;
    // Where ritual notifications go; empty: the desktop's, through GIO.
    std::shared_ptr<RitualNotificationCenter> notificationCenter;
    // How long quitting waits for the page to end a focus session.
    std::chrono::milliseconds endSessionLimit = TerminationFlow::endSessionLimit;
};

// The delegate hosts the page: every page bridge is made over it, the
// shell's own over what the shell lends them.
class AppDelegate final : public ShellBridgeHost {
public:
    // Makes the page bridge of a slot in place of its row's factory.
    using BridgeFactory = std::function<std::shared_ptr<PageMessageHandler>(AppDelegate&)>;

    explicit AppDelegate(LaunchContext context);
    ~AppDelegate() override;
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // The launch registers each bridge the plan asks for, made by the factory
    // given here for its slot, else by its row's.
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
    // The application was asked to open these URLs.
    void openURLs(const std::vector<std::string>& urls);
    // The application ends.
    void applicationWillTerminate();
    // The desktop session is about to end (a logout): a focus session is
    // ended through the page first, and the session manager waits for it.
    void sessionWillEnd();
    // A termination signal (SIGTERM, SIGINT, SIGHUP): the system asks the
    // application to quit.
    void quitOnSignal(int signal);

    const LaunchContext& context() const { return context_; }
    const PageMessageRouter& router() const { return router_; }
    PageWebView* webView() const { return webView_.get(); }
    AppNavigationGate* navigationGate() const { return navigationGate_.get(); }
    GtkWindow* window() const override { return window_.get(); }
    TerminationFlow& termination() { return *termination_; }
    // Where the blocker's stop item goes; null before the application's
    // start-up.
    GMenu* stopBlockingSection() const;
    GtkApplication* application() const override { return application_; }
    // Partner links that wait for a bridge, for the whole run.
    const PartnerLaunchRouter& partnerLinks() const { return *partnerLinks_; }
    // The partner page bridge; null in a copy that does not own the server.
    PartnerBridge* partnerBridge() const { return partnerBridge_.get(); }
    // The page's downloads; null before launch.
    DownloadSaver* downloadSaver() const { return downloads_.get(); }

    // What the shell lends its own bridges.
    void onWindowReady(std::function<void()> handler) override;
    std::shared_ptr<RitualNotificationCenter> notificationCenter() override;
    void addKeepAlive(std::function<bool()> reason) override;
    ServerOwnership ownership() const override { return context_.ownership; }
    ShellPageBridges& shellBridges() override { return *shellBridges_; }
    std::shared_ptr<BlockerBridge> blockerBridge() const override;
    std::shared_ptr<PartnerBridge> makePartnerBridge() override;

    // The page's host, for the bridges.
    const std::string& appURL() const override { return context_.appURL; }
    std::string appOrigin() const override;
    std::optional<std::string> currentPageURL() const override;
    bool hasPage() const override { return webView_ != nullptr; }
    void callPage(const std::string& body,
                  const std::vector<std::pair<std::string, std::string>>& arguments,
                  PageResult done) override;
    OpenURL opener() const override;
    const AppSettings& settings() const override { return context_.settings; }
    const BundleInfo& bundleInfo() const override { return context_.info; }
    bool development() const override { return context_.development; }
    void writeError(std::string_view line) override;
    void onNavigationStarted(std::function<void()> handler) override;
    void onDocumentCommitted(std::function<void()> handler) override;
    void onDocumentChanged(std::function<void()> handler) override;
    void onWindowActive(std::function<void()> handler) override;
    void watchSystemChanges(SystemChangeMonitor::Handlers handlers) override;

    // Where the enforcement host comes from while something blocks; empty
    // (the default): no enforcement, the engine and its bridge still work.
    // Set before launching finishes.
    void setBlockerHostFactory(BlockerActiveHostFactory factory);
    // The blocker glue; null when this run has no blocker.
    BlockerWiring* blocker() const;
    // "Stop blocking": asks first, then stops what blocks now.
    void stopBlocking();

private:
    void watchPowerOff();
    // The end-of-session work is done: the session manager and logind may go
    // on.
    void releaseEndOfSessionHolds();
    void applyUnderPageBackground();
    // A committed navigation or the end of the web content process.
    void documentChanged();
    // The blocker's engine and bridge, when this run has them; answers
    // whether the bridge is offered.
    bool prepareBlocker();
    // Once the window exists: the first sync, the stop item, wake and clock
    // changes.
    void startBlocker();
    void blockerDocumentChanged();
    // The application's own page finished loading.
    void blockerPageLoaded();
    void endBlocker();

    LaunchContext context_;
    GtkApplication* application_ = nullptr;
    PageMessageRouter router_;
    std::map<std::string, BridgeFactory, std::less<>> factories_;
    std::unique_ptr<PageWebView> webView_;
    std::unique_ptr<AppNavigationGate> navigationGate_;
    std::unique_ptr<AppMenus> menus_;
    std::unique_ptr<WindowLaunchTiming> launchTiming_;
    std::unique_ptr<TerminationFlow> termination_;
    std::unique_ptr<ShutdownDelay> shutdownDelay_;
    unsigned logoutInhibit_ = 0;  // the session manager's cookie while a logout waits
    GObjectPtr<GtkWindow> window_;
    bool launched_ = false;
    struct Glue;
    std::unique_ptr<Glue> glue_;
    std::unique_ptr<ShellPageBridges> shellBridges_;
    std::unique_ptr<DownloadSaver> downloads_;
    // What the bridges asked to hear of, in the order they asked.
    struct PageHooks {
        std::vector<std::function<void()>> navigationStarted, documentCommitted,
            documentChanged, windowActive, windowReady;
    };
    PageHooks hooks_;
    // Incoming links; made on first use, over the partner router.
    IncomingLinks& incomingLinks();
    std::unique_ptr<PartnerLaunchRouter> partnerLinks_;
    std::shared_ptr<PartnerSessionStore> partnerStore_;
    std::shared_ptr<PartnerBridge> partnerBridge_;
    std::shared_ptr<IncomingLinks> incomingLinks_;
    // Made and released in the blocker part's own file.
    struct Blocker;
    struct BlockerRelease {
        void operator()(Blocker* blocker) const;
    };
    static std::unique_ptr<Blocker, BlockerRelease> makeBlocker();
    std::unique_ptr<Blocker, BlockerRelease> blocker_;
    // Last, so it goes first: no change reaches a part being taken down.
    std::unique_ptr<SystemChangeListeners> systemChanges_;
};

}  // namespace tovren

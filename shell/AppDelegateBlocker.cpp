// The delegate's blocker part: assembly at launch, the page bridge, the
// enforcement host through the factory the delegate is given, the
// "Stop blocking" menu item with its confirmation, the page hooks, and wake
// and clock changes.
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include "blocker/core/BlockerCore.h"
#include "blocker/desktop/BlockerBridge.h"
#include "blocker/desktop/BlockerWait.h"
#include "blocker/desktop/BlockerWiring.h"
#include "blocker/desktop/KeyValueSettings.h"
#include "shell/AppDelegate.h"
#include "shell/BlockerAssembly.h"
#include "shell/PageWebView.h"
#include "shell/StopConfirmation.h"
#include "platform/GLibMainQueue.h"
#include "platform/GObjectPtr.h"
#include "platform/SystemChangeMonitor.h"

namespace tovren {

// State the delegate keeps for the blocker. assembly and wiring stay empty until prepareBlocker
// succeeds, and endBlocker drops only the wiring, so the methods below test whichever one they
// use. confirmation is a plain pointer, set only while the dialog is open and cleared by hand
// wherever the dialog is destroyed.
struct AppDelegate::Blocker {
    BlockerActiveHostFactory hostFactory;
    std::optional<BlockerAssembly> assembly;
    std::shared_ptr<BlockerWiring> wiring;
    std::unique_ptr<BlockerSessionSource> sessions;
    GObjectPtr<GSimpleAction> stopAction;
    GtkWidget* confirmation = nullptr;

    static void stopActivated(GSimpleAction*, GVariant*, gpointer data) {
        static_cast<AppDelegate*>(data)->stopBlocking();
    }
};

void AppDelegate::BlockerRelease::operator()(Blocker* blocker) const { delete blocker; }

std::unique_ptr<AppDelegate::Blocker, AppDelegate::BlockerRelease> AppDelegate::makeBlocker() {
    return std::unique_ptr<Blocker, BlockerRelease>(new Blocker());
}

// Call this before prepareBlocker, which passes the factory on as it builds the wiring.
void AppDelegate::setBlockerHostFactory(BlockerActiveHostFactory factory) {
    blocker_->hostFactory = std::move(factory);
}

BlockerWiring* AppDelegate::blocker() const { return blocker_->wiring.get(); }

std::shared_ptr<BlockerBridge> AppDelegate::blockerBridge() const {
    return blocker_->assembly ? blocker_->assembly->bridge : nullptr;
}

// Launch calls this before it plans the page bridges, and the result becomes facts.blockerAllowed.
// After false there is no wiring, so startBlocker and stopBlocking return at once. The web view
// and the window do not exist yet at that point, which is why the shell callbacks look them up on
// each call.
bool AppDelegate::prepareBlocker() {
    BlockerAssembly::Facts facts{
        context_.settings, context_.ownership, context_.appURL, context_.development,
        context_.info.string("CFBundleIdentifier").value_or("com.quelvarion.TovrenWeb")};
    blocker_->assembly = BlockerAssembly::make(facts, GLibMainQueue::main());
    if (!blocker_->assembly) return false;
    const BlockerAssembly& assembly = *blocker_->assembly;

    BlockerWiring::Shell shell;
    shell.quitting = [this] { return termination_->quitting(); };
    shell.hasWindow = [this] { return window_ != nullptr; };
    // The ?.() form yields undefined when the page has not defined the hook, so a nudge during
    // loading raises no script error.
    shell.nudgePage = [this] {
        if (webView_) webView_->callAsync("window.__tovrenBlockerChanged?.();", {}, [](auto) {});
    };
    shell.showMainWindow = [this] { reopen(); };
    shell.openBlockingEditor = [this] {
        reopen();
        if (webView_)
            webView_->callAsync("window.__tovrenOpenBlockingEditor?.();", {}, [](auto) {});
    };
    // Emptying the section first keeps a changed title from adding a second item. Without a title
    // the section stays empty and the action is disabled, so it cannot be activated by another
    // route either.
    shell.showStopItem = [this](const std::optional<std::string>& title) {
        if (GMenu* section = stopBlockingSection()) {
            g_menu_remove_all(section);
            if (title)
                g_menu_append(section, title->c_str(), "app.stop-blocking");
        }
        if (blocker_->stopAction)
            g_simple_action_set_enabled(blocker_->stopAction.get(), title.has_value());
    };
    shell.storeTimeFormat = [settings = assembly.settingsFile](BlockerTimeFormat format) {
        settings->set("blocker.timeFormat",
                      format == BlockerTimeFormat::twentyFour ? "24h" : "12h");
    };
    shell.clearPowerOff = [this] { termination_->powerOffCancelled(); };
    blocker_->wiring =
        std::make_shared<BlockerWiring>(assembly.core, assembly.bridge, blocker_->hostFactory,
                                        std::make_shared<ContinuousBlockerWait>(),
                                        !context_.settings.webUrl.has_value(), std::move(shell));
    blocker_->wiring->attach();
    blocker_->sessions = std::make_unique<BlockerSessionSource>(assembly.core);
    // termination_ gets a plain pointer while blocker_ keeps ownership, so endBlocker has to clear
    // it.
    termination_->setSessionSource(blocker_->sessions.get());

    return true;
}

void AppDelegate::startBlocker() {
    BlockerWiring* wiring = blocker_->wiring.get();
    if (!wiring) return;
    if (application_) {
        // The action is made before refreshStopMenu below, because showStopItem can set the
        // enabled state only once stopAction exists.
        blocker_->stopAction.reset(g_simple_action_new("stop-blocking", nullptr));
        g_signal_connect(blocker_->stopAction.get(), "activate", G_CALLBACK(Blocker::stopActivated),
                         this);
        g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(blocker_->stopAction.get()));
    }
    SystemChangeMonitor::Handlers handlers;
    handlers.woke = [this] {
        if (blocker_->wiring) blocker_->wiring->woke();
    };
    // Setting the clock, changing the time zone and passing midnight all change the local date or
    // time, so one handler serves the three.
    const auto clockChanged = [this] {
        if (blocker_->wiring) blocker_->wiring->clockChanged();
    };
    handlers.clockSet = clockChanged;
    handlers.timeZoneChanged = clockChanged;
    handlers.dayChanged = clockChanged;
    // The handlers do nothing once the blocker has ended (no wiring).
    watchSystemChanges(std::move(handlers));
    wiring->sync();
    wiring->refreshStopMenu();
}

// The test is on the assembly, not the wiring, so the bridge still hears of new documents after
// endBlocker.
void AppDelegate::blockerDocumentChanged() {
    if (blocker_->assembly) blocker_->assembly->bridge->documentDidChange();
}

void AppDelegate::blockerPageLoaded() {
    if (blocker_->wiring) blocker_->wiring->pageLoaded();
}

void AppDelegate::stopBlocking() {
    BlockerWiring* wiring = blocker_->wiring.get();
    // A second activation while the dialog is open does nothing.
    if (!wiring || blocker_->confirmation) return;
    const auto title = wiring->stopTitle();
    if (!title) return;
    reopen();
    // The title is an argument, not the format, so a percent sign in it prints as it stands. A
    // title of "Stop blocking" gives "Stop blocking?".
    GtkWidget* dialog =
        gtk_message_dialog_new(window_.get(), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                               GTK_BUTTONS_NONE, "%s?", title->c_str());
    // Escape answers "Cancel"; Return chooses neither button.
    gtk_dialog_add_button(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "Stop blocking", GTK_RESPONSE_ACCEPT);
    shapeStopConfirmation(dialog, title->c_str());
    blocker_->confirmation = dialog;
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
                         auto* delegate = static_cast<AppDelegate*>(data);
                         delegate->blocker_->confirmation = nullptr;
                         gtk_window_destroy(GTK_WINDOW(d));
                         // Only the accept button ends blocking; Cancel, Escape and closing the
                         // dialog just dismiss it.
                         if (response == GTK_RESPONSE_ACCEPT && delegate->blocker_->wiring)
                             delegate->blocker_->wiring->stopConfirmed();
                     }),
                     this);
    gtk_window_present(GTK_WINDOW(dialog));
}

// The response handler is disconnected before the dialog is destroyed, so no late answer reaches
// the wiring. The host is stopped explicitly because reset gives up only this reference to the
// shared wiring. Each step checks its own object, so the method also works when launch never made
// them.
void AppDelegate::endBlocker() {
    if (blocker_->confirmation) {
        g_signal_handlers_disconnect_by_data(blocker_->confirmation, this);
        gtk_window_destroy(GTK_WINDOW(blocker_->confirmation));
        blocker_->confirmation = nullptr;
    }
    if (application_ && blocker_->stopAction)
        g_action_map_remove_action(G_ACTION_MAP(application_), "stop-blocking");
    if (termination_) termination_->setSessionSource(nullptr);
    if (blocker_->wiring) blocker_->wiring->stopHost();
    blocker_->wiring.reset();
}

}  // namespace tovren

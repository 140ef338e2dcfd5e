/*
 * Builds the shell's page bridges and ties them to the events of the host that lends them its
 * window, page and application. Handlers given to the host capture it by reference, so it must
 * outlive them. The focus window and notification bridges are also stored in the host's
 * ShellPageBridges, where the session-end handler, the window-ready handler and the click action
 * find them.
 */
#include "shell/ShellPageBridges.h"

#include <gtk/gtk.h>

#include "platform/GLibMainQueue.h"
#include "platform/GObjectPtr.h"
#include "settings/AppSettings.h"
#include "shell/GioRitualNotificationCenter.h"
#include "shell/FocusWindowBridge.h"
#include "shell/GtkFocusWindowHost.h"
#include "shell/KeepAliveBridges.h"
#include "shell/MailExternalHandler.h"
#include "shell/RitualNotificationBridge.h"

namespace tovren {

void ShellPageBridges::openRitual(GSimpleAction*, GVariant* parameter, void* data) {
    auto* bridges = static_cast<ShellPageBridges*>(data);
    // g_variant_get_string() needs a string variant, so the type is tested first. Whether the
    // route is a known one is decided later, in the bridge's open().
    if (!bridges->notify || !parameter || !g_variant_is_of_type(parameter, G_VARIANT_TYPE_STRING))
        return;
    bridges->notify->clicked(std::string(g_variant_get_string(parameter, nullptr)));
}

namespace {

CurrentPageURL currentURLOf(ShellBridgeHost& host) {
    // Asks the host at each call, so a check sees the page as it is then, not as it was when the
    // bridge was made.
    return [&host] { return host.currentPageURL(); };
}

}  // namespace

std::shared_ptr<PageMessageHandler> makeAudioPageBridge(ShellBridgeHost& host) {
    auto audio = std::make_shared<AudioLifecycleBridge>(host.appURL(), currentURLOf(host));
    // Held weakly, so the host's list of reasons does not keep the bridge alive; once it is gone,
    // the reason counts as false.
    host.addKeepAlive([weak = std::weak_ptr(audio)] {
        const auto held = weak.lock();
        return held && held->core().keepsAppAlive();
    });
    host.onDocumentChanged([weak = std::weak_ptr(audio)] {
        if (const auto held = weak.lock()) held->core().beginDocument();
    });
    return audio;
}

std::shared_ptr<PageMessageHandler> makeFocusPageBridge(ShellBridgeHost& host) {
    auto focus = std::make_shared<FocusLifecycleBridge>(host.appURL(), currentURLOf(host));
    host.addKeepAlive([weak = std::weak_ptr(focus)] {
        const auto held = weak.lock();
        return held && held->core().keepsAppAlive();
    });
    // The session ended: the full window comes back.
    focus->onSessionEnded = [&host] {
        // Looked up when the session ends, so the focus window bridge may be made before or after
        // this one.
        if (const auto& window = host.shellBridges().focusWindow) window->restore();
    };
    host.onDocumentChanged([weak = std::weak_ptr(focus)] {
        if (const auto held = weak.lock()) held->core().beginDocument();
    });
    return focus;
}

std::shared_ptr<PageMessageHandler> makeFocusWindowPageBridge(ShellBridgeHost& host) {
    // A reference to the shared slot: assigning to it is what lets the focus bridge reach this
    // one.
    auto& bridge = host.shellBridges().focusWindow;
    bridge = std::make_shared<FocusWindowBridge>(host.appURL(), currentURLOf(host));
    // host.window() is null before this moment, so the GTK side can only be attached here.
    host.onWindowReady([&host, weak = std::weak_ptr(bridge)] {
        if (const auto held = weak.lock()) held->setHost(makeGtkFocusWindowHost(host.window()));
    });
    host.onDocumentChanged([weak = std::weak_ptr(bridge)] {
        if (const auto held = weak.lock()) held->restore();
    });
    return bridge;
}

std::shared_ptr<PageMessageHandler> makeExternalPageBridge(ShellBridgeHost& host) {
    // Ownership and port are asked for when needed; the opener is taken once, now.
    return std::make_shared<MailExternalHandler>([&host] { return host.ownership(); },
                                                 [&host] { return host.settings().port; },
                                                 host.opener());
}

std::shared_ptr<PageMessageHandler> makeNotifyPageBridge(ShellBridgeHost& host) {
    auto& bridge = host.shellBridges().notify;
    bridge = std::make_shared<RitualNotificationBridge>(host.appURL(), host.notificationCenter(),
                                                        GLibMainQueue::main(), currentURLOf(host));
    host.onWindowReady([&host] {
        ShellPageBridges& bridges = host.shellBridges();
        if (!bridges.notify) return;
        bridges.notify->onOpen = [&host] {
            if (host.window()) gtk_window_present(host.window());
        };
        bridges.notify->runPageHook = [&host](const std::string& route,
                                              std::function<void(bool)> done) {
            // Returning without calling `done` leaves the route pending, so the page can still
            // fetch it with "takeRoute".
            if (!host.hasPage()) return;
            host.callPage(RitualNotificationBridge::pageHookScript, {{"route", route}},
                          [done = std::move(done)](std::optional<std::string> result) {
                              // No result, or any text but "true", counts as not opened, and the
                              // route stays pending.
                              done(result.value_or("") == "true");
                          });
        };
        if (GtkApplication* application = host.application()) {
            const GObjectPtr<GSimpleAction> action(
                g_simple_action_new(ritualOpenAction, G_VARIANT_TYPE_STRING));
            g_signal_connect(action.get(), "activate", G_CALLBACK(ShellPageBridges::openRitual),
                             &bridges);
            // The action map takes its own reference, so the action outlives this scope. Its
            // handler holds a plain pointer to `bridges`, which must stay in place as long as the
            // action can fire.
            g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(action.get()));
            bridges.openRitualAction = true;
        }
    });
    return bridge;
}

}  // namespace tovren

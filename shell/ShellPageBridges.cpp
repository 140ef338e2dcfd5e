#include "shell/ShellPageBridges.h"

#include <gtk/gtk.h>

#include "platform/GLibMainQueue.h"
#include "platform/GObjectPtr.h"
#include "shell/AppDelegate.h"
#include "shell/AppNavigationGate.h"
#include "shell/FocusWindowBridge.h"
#include "shell/GioRitualNotificationCenter.h"
#include "shell/GtkFocusWindowHost.h"
#include "shell/KeepAliveBridges.h"
#include "shell/MailExternalHandler.h"
#include "shell/PageWebView.h"
#include "shell/RitualNotificationBridge.h"

namespace tovren {

void ShellPageBridges::openRitual(GSimpleAction*, GVariant* parameter, void* data) {
    auto* bridges = static_cast<ShellPageBridges*>(data);
    if (!bridges->notify || !parameter || !g_variant_is_of_type(parameter, G_VARIANT_TYPE_STRING))
        return;
    bridges->notify->clicked(std::string(g_variant_get_string(parameter, nullptr)));
}

namespace {

CurrentPageURL currentURLOf(AppDelegate& delegate) {
    return [&delegate] { return delegate.currentPageURL(); };
}

}  // namespace

std::shared_ptr<PageMessageHandler> makeAudioPageBridge(AppDelegate& delegate) {
    auto audio =
        std::make_shared<AudioLifecycleBridge>(delegate.appURL(), currentURLOf(delegate));
    delegate.termination().addKeepAlive([weak = std::weak_ptr(audio)] {
        const auto held = weak.lock();
        return held && held->core().keepsAppAlive();
    });
    delegate.onDocumentChanged([weak = std::weak_ptr(audio)] {
        if (const auto held = weak.lock()) held->core().beginDocument();
    });
    return audio;
}

std::shared_ptr<PageMessageHandler> makeFocusPageBridge(AppDelegate& delegate) {
    auto focus =
        std::make_shared<FocusLifecycleBridge>(delegate.appURL(), currentURLOf(delegate));
    delegate.termination().addKeepAlive([weak = std::weak_ptr(focus)] {
        const auto held = weak.lock();
        return held && held->core().keepsAppAlive();
    });
    // The session ended: the full window comes back.
    focus->onSessionEnded = [&delegate] {
        if (const auto& window = delegate.shellBridges().focusWindow) window->restore();
    };
    delegate.onDocumentChanged([weak = std::weak_ptr(focus)] {
        if (const auto held = weak.lock()) held->core().beginDocument();
    });
    return focus;
}

std::shared_ptr<PageMessageHandler> makeFocusWindowPageBridge(AppDelegate& delegate) {
    auto& bridge = delegate.shellBridges().focusWindow;
    bridge = std::make_shared<FocusWindowBridge>(delegate.appURL(), currentURLOf(delegate));
    delegate.onWindowReady([&delegate, weak = std::weak_ptr(bridge)] {
        if (const auto held = weak.lock())
            held->setHost(makeGtkFocusWindowHost(delegate.window()));
    });
    delegate.onDocumentChanged([weak = std::weak_ptr(bridge)] {
        if (const auto held = weak.lock()) held->restore();
    });
    return bridge;
}

std::shared_ptr<PageMessageHandler> makeExternalPageBridge(AppDelegate& delegate) {
    return std::make_shared<MailExternalHandler>(
        [&delegate] { return delegate.context().ownership; },
        [&delegate] { return delegate.context().settings.port; }, delegate.opener());
}

std::shared_ptr<PageMessageHandler> makeNotifyPageBridge(AppDelegate& delegate) {
    auto center = delegate.context().notificationCenter;
    if (!center) center = makeGioRitualNotificationCenter(G_APPLICATION(delegate.application()));
    auto& bridge = delegate.shellBridges().notify;
    bridge = std::make_shared<RitualNotificationBridge>(delegate.appURL(), std::move(center),
                                                        GLibMainQueue::main(),
                                                        currentURLOf(delegate));
    delegate.onWindowReady([&delegate] {
        ShellPageBridges& bridges = delegate.shellBridges();
        if (!bridges.notify) return;
        bridges.notify->onOpen = [&delegate] {
            if (delegate.window()) gtk_window_present(delegate.window());
        };
        bridges.notify->runPageHook = [&delegate](const std::string& route,
                                                  std::function<void(bool)> done) {
            if (!delegate.webView()) return;
            delegate.webView()->callAsync(
                RitualNotificationBridge::pageHookScript, {{"route", route}},
                [done = std::move(done)](std::optional<std::string> result) {
                    done(result.value_or("") == "true");
                });
        };
        if (GtkApplication* application = delegate.application()) {
            const GObjectPtr<GSimpleAction> action(
                g_simple_action_new(ritualOpenAction, G_VARIANT_TYPE_STRING));
            g_signal_connect(action.get(), "activate", G_CALLBACK(ShellPageBridges::openRitual),
                             &bridges);
            g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(action.get()));
            bridges.openRitualAction = true;
        }
    });
    return bridge;
}

}  // namespace tovren

#pragma once
// The shell's own page bridges: the page's sound and focus reports that keep
// the application running, the focus window, links that leave the
// application, and ritual notifications. Each factory is the factory of its
// row in the bridge table, made over what the shell lends (ShellBridgeHost);
// the host keeps what the bridges share.
#include <memory>

#include "guards/PageMessage.h"
#include "shell/ShellBridgeHost.h"

typedef struct _GSimpleAction GSimpleAction;
typedef struct _GVariant GVariant;

namespace tovren {

class FocusWindowBridge;
class RitualNotificationBridge;

// The shell's bridges as the launch made them, for the bridges that reach
// each other and for the application's actions.
struct ShellPageBridges {
    std::shared_ptr<FocusWindowBridge> focusWindow;
    std::shared_ptr<RitualNotificationBridge> notify;
    bool openRitualAction = false;  // the application holds the click action

    // A click on a ritual notification activates this action.
    static void openRitual(GSimpleAction* action, GVariant* parameter, void* data);
};

std::shared_ptr<PageMessageHandler> makeAudioPageBridge(ShellBridgeHost& host);
std::shared_ptr<PageMessageHandler> makeFocusPageBridge(ShellBridgeHost& host);
std::shared_ptr<PageMessageHandler> makeFocusWindowPageBridge(ShellBridgeHost& host);
std::shared_ptr<PageMessageHandler> makeExternalPageBridge(ShellBridgeHost& host);
std::shared_ptr<PageMessageHandler> makeNotifyPageBridge(ShellBridgeHost& host);

}  // namespace tovren

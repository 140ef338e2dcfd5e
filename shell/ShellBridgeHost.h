#pragma once
// What the shell lends its own page bridges beyond the page's host: the main
// window and the moment it exists, the application and its notification
// centre, the keep-alive reasons of quitting, the server's ownership, the
// bridges that reach each other, and the blocking engine's and the partner
// session's bridges the shell owns. The delegate is the one host; a row of
// the shell's own gets it under this name, never as the delegate.
#include <functional>
#include <memory>

#include "guards/PageBridgeHost.h"
#include "support/ServerOwnership.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;

namespace tovren {

class BlockerBridge;
class PageMessageHandler;
class PartnerBridge;
class RitualNotificationCenter;
struct ShellPageBridges;

class ShellBridgeHost : public PageBridgeHost {
public:
    // The main window; null until it exists.
    virtual GtkWindow* window() const = 0;
    // Runs once the main window exists, in the order added.
    virtual void onWindowReady(std::function<void()> handler) = 0;
    // The application; null before it is installed.
    virtual GtkApplication* application() const = 0;
    // Where ritual notifications go: the launch's own, else the desktop's.
    virtual std::shared_ptr<RitualNotificationCenter> notificationCenter() = 0;
    // A reason to keep running once the main window closes.
    virtual void addKeepAlive(std::function<bool()> reason) = 0;
    // Whether this copy owns the local server.
    virtual ServerOwnership ownership() const = 0;
    // The shell's own bridges that reach each other.
    virtual ShellPageBridges& shellBridges() = 0;
    // The blocking engine's page bridge; null when this run has no blocker.
    virtual std::shared_ptr<BlockerBridge> blockerBridge() const = 0;
    // The partner bridge over the run's session store, made now.
    virtual std::shared_ptr<PartnerBridge> makePartnerBridge() = 0;
};

// Makes one of the shell's own bridges over what the shell lends.
using ShellBridgeFactory = std::shared_ptr<PageMessageHandler> (*)(ShellBridgeHost&);

}  // namespace tovren

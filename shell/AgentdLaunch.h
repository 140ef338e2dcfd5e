#pragma once
// The shell's part in the agent daemon: the one launch task on the agent
// start-up queue, the installer made for this run, and the alert that says
// agents are unavailable.
#include <functional>
#include <memory>
#include <string>

#include "settings/AppSettings.h"
#include "settings/LaunchFlags.h"

typedef struct _GtkWindow GtkWindow;

namespace tovren {

class AgentdInstaller;
class AgentdStatus;

namespace AgentdLaunch {

// The installer of this run, reporting into `status`: this user's places,
// the development channel's log when `development`, the daemon's exits
// collected on the main loop, the alert shown there over `window()` (when it
// has one).
std::unique_ptr<AgentdInstaller> makeInstaller(std::shared_ptr<AgentdStatus> status,
                                               const AppSettings& settings, bool development,
                                               std::function<GtkWindow*()> window);

// The facts of the launch task, fixed when it is queued.
struct Facts {
    bool testRun = false;      // --qa-isolated
    bool development = false;  // the development channel
    bool qaAgentd = false;     // --qa-agentd
    bool ownsServer = false;   // this copy owns the local server's port
};
Facts factsOf(const LaunchFlags& flags, bool development, bool ownsServer);

// Queues the launch task: the command-line tool and the stable MCP entry
// (not in a test run or the development channel); then the test-mode daemon
// (test run with --qa-agentd, owning the server); nothing more in another
// test run; the daemon when this copy owns the server; otherwise only the
// legacy token file is removed.
void queue(AgentdInstaller& installer, Facts facts, std::string token);

}  // namespace AgentdLaunch
}  // namespace tovren

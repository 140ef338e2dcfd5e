// The delegate's part in the end of the desktop's session: logind's delay
// before power-off and sleep, and the session manager's logout, each held
// while a focus session ends through the page.
#include <gtk/gtk.h>

#include <cstring>
#include <string>

#include "shell/AppDelegate.h"
#include "shell/ShutdownDelay.h"
#include "support/Log.h"

namespace tovren {

void AppDelegate::watchPowerOff() {
    shutdownDelay_ = std::make_unique<ShutdownDelay>([](const std::string& line) { logLine(line); });
    shutdownDelay_->onPrepareForShutdown = [this](bool starting) {
        if (!starting) {
            termination_->powerOffCancelled();
            shutdownDelay_->acquire();
            return;
        }
        termination_->willPowerOff();
        // A focus session ends through the page; the delay is handed back
        // when that is done or its time is up. Otherwise at once.
        if (termination_->hasSessionToEnd()) {
            requestTermination();
        } else {
            shutdownDelay_->release();
        }
    };
    // Sleeping ends nothing: logind may suspend at once, and the delay is
    // taken again on waking.
    shutdownDelay_->onPrepareForSleep = [this](bool starting) {
        if (starting) {
            shutdownDelay_->release();
        } else {
            shutdownDelay_->acquire();
        }
    };
    shutdownDelay_->start();
}

void AppDelegate::sessionWillEnd() {
    if (!termination_->hasSessionToEnd()) return;  // nothing to finish: the session may end
    if (application_ && !logoutInhibit_) {
        logoutInhibit_ = gtk_application_inhibit(
            application_, window_.get(), GTK_APPLICATION_INHIBIT_LOGOUT, ShutdownDelay::why);
    }
    termination_->willPowerOff();
    requestTermination();
}

// A signal from the system (a service manager stopping the session, kill)
// ends the run like a logout: no question, the page ends a running focus
// session first. One line says so, since nothing else would tell why the run
// ended.
void AppDelegate::quitOnSignal(int signal) {
    const char* abbreviation = sigabbrev_np(signal);
    std::string line = std::string("[tovren] SIG") + (abbreviation ? abbreviation : "?") +
                       ": quitting as the system asks";
    if (termination_->hasSessionToEnd()) line += "; the focus session ends through the page first";
    writeError(line + "\n");
    termination_->willPowerOff();
    requestTermination();
}

void AppDelegate::releaseEndOfSessionHolds() {
    if (logoutInhibit_ && application_) gtk_application_uninhibit(application_, logoutInhibit_);
    logoutInhibit_ = 0;
    if (shutdownDelay_) shutdownDelay_->release();
}

}  // namespace tovren

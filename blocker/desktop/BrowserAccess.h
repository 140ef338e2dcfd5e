#pragma once
// Whether the blocker can read a browser's address bar: over the desktop's
// accessibility bus (AT-SPI), which must be switched on, with the browser
// running and exposing its window there.
#include <string>

#include "blocker/desktop/DesktopBrowsers.h"

namespace tovren {

class BrowserAccess {
public:
    enum class Status {
        granted,           // the bus answers and the browser exposes a window
        accessibilityOff,  // the desktop's accessibility is switched off
        notExposed,        // the browser runs but shows nothing on the bus
        notRunning,        // no process of the browser runs
        error,             // the bus could not be asked
    };
    virtual ~BrowserAccess() = default;
    virtual Status check(const DesktopBrowser& browser) = 0;
    // Switches the desktop's accessibility on (the GNOME setting
    // toolkit-accessibility and the bus's own switch).
    virtual void enable() = 0;
};

// The accessibility bus of the session: org.a11y.Bus on the session bus
// gives its address and switch; the registry lists the applications.
class AtspiBrowserAccess final : public BrowserAccess {
public:
    Status check(const DesktopBrowser& browser) override;
    void enable() override;

    // Whether a process of one of the names runs for this user.
    static bool running(const std::vector<std::string>& processNames);
};

}  // namespace tovren

#pragma once
// A private desktop for the tests that need real windows: Xvfb on a display
// of its own, a private session bus and a temporary home; the openbox window
// manager (EWMH) and the accessibility bus unless left out. Started once per
// test process before GTK starts, stopped at exit, so that test processes
// with windows run side by side.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ChildProcess.h"

namespace tovren::testkit {

class PrivateDesktop {
public:
    struct Parts {
        bool windowManager = true;
        bool accessibility = true;
    };

    // Starts the desktop on first use, with the parts the first caller asks
    // for; sets DISPLAY, the bus address and the home folders of this
    // process. Throws when a part cannot start.
    static PrivateDesktop& shared(Parts parts);
    static PrivateDesktop& shared() { return shared(Parts{}); }

    const std::filesystem::path& folder() const { return folder_; }
    // Starts a program on the desktop (with this process's environment plus
    // `environment`); it is killed when the handle is dropped, and ends
    // with the test process (endedWithTheTest).
    std::shared_ptr<ChildProcess> launch(const std::string& program,
                                         std::vector<std::string> arguments,
                                         std::vector<std::string> environment = {});
    // Starts openbox on the display, unless a window manager runs there
    // already, and waits until it has announced itself; it ends with the
    // desktop. Throws when it does not within the start limit.
    void startWindowManager();
    ~PrivateDesktop();

private:
    explicit PrivateDesktop(Parts parts);
    void start(Parts parts);
    void stopAll();
    std::filesystem::path folder_;
    std::vector<std::shared_ptr<ChildProcess>> services_;
};

// `options` changed so that the program gets SIGTERM when the test process
// ends, however it ends (killed, or ended by GTK when its display went), so
// that nothing a test started outlives it: a browser left behind spins on
// the machine's cores. The signal comes when the thread that starts the
// program ends: start it on the test's main thread.
ChildProcess::Options endedWithTheTest(ChildProcess::Options options);

// A window manager has announced itself on the root window of $DISPLAY.
bool windowManagerRunning();

// Runs the default main context until `done` holds or `limit` passes;
// answers whether it held. The default bound is long enough for two cores
// that are busy with other work (a desktop's window, a card, a browser's
// answer take tens of seconds there); it ends as soon as `done` holds.
bool runUntil(const std::function<bool()>& done,
              std::chrono::milliseconds limit = std::chrono::seconds(60));

// runUntil that does `ask` (a request the window manager may pass over, such
// as bringing a window forward) at once and again every 2 s while `done`
// does not hold.
bool runUntilAsking(const std::function<bool()>& done, const std::function<void()>& ask,
                    std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace tovren::testkit

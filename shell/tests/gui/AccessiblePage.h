#pragma once
// The page of a started copy of the application as a screen reader or a test
// tool reads it: its tree on the desktop's accessibility bus, read from this
// process through AT-SPI, and a button of it pressed that way.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <utility>

typedef struct _AtspiAccessible AtspiAccessible;

namespace tovren {
class ChildProcess;
}

namespace tovren::test {

class AccessiblePage {
public:
    // (role, name) of each node read.
    using Nodes = std::set<std::pair<std::string, std::string>>;

    // What starts the accessibility bus (at-spi2-core).
    static constexpr const char* busLauncher = "/usr/libexec/at-spi-bus-launcher";
    // The accessibility bus of this process's desktop, started for the copy
    // to join: before the copy starts; it runs while the answer is held.
    // Null when the bus did not come up.
    static std::shared_ptr<ChildProcess> startBus();

    AccessiblePage();   // joins the accessibility bus
    ~AccessiblePage();  // leaves it
    AccessiblePage(const AccessiblePage&) = delete;
    AccessiblePage& operator=(const AccessiblePage&) = delete;

    // Reads the trees the process `pid` offers until they hold a push button
    // named `name`; false when none showed within `limit`.
    bool findButton(pid_t pid, const std::string& name, std::chrono::milliseconds limit);
    // Presses the button found last, as a tool does.
    bool press();
    // What the last reading found.
    const Nodes& nodes() const { return nodes_; }

private:
    Nodes nodes_;
    std::shared_ptr<AtspiAccessible> button_;
};

}  // namespace tovren::test

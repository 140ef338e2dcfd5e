#include "WaylandProbe.h"

#include <string>
#include <vector>

#include "platform/ChildProcess.h"

extern char** environ;

namespace tovren::hosttest {

std::shared_ptr<ChildProcess> launchWaylandProbe(const std::filesystem::path& socket,
                                                 const std::filesystem::path& runtime,
                                                 const std::string& appID) {
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        bool replaced = false;
        for (const char* name :
             {"WAYLAND_DISPLAY=", "GDK_BACKEND=", "XDG_RUNTIME_DIR=", "DISPLAY="}) {
            replaced = replaced || entry.starts_with(name);
        }
        if (!replaced) environment.push_back(entry);
    }
    environment.push_back("WAYLAND_DISPLAY=" + socket.string());
    environment.push_back("GDK_BACKEND=wayland");
    environment.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    ChildProcess::Options options{TOVREN_BLOCKER_PROBE, {appID, "500", "400"}};
    options.environment = std::move(environment);
    return ChildProcess::spawn(options);
}

}  // namespace tovren::hosttest

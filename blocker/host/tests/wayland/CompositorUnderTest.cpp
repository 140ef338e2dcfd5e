#include "CompositorUnderTest.h"

#include <stdlib.h>

#include "platform/ChildProcess.h"
#include "testkit/desktop/DebianRoot.h"

namespace tovren::hosttest {

std::vector<std::string> CompositorUnderTest::clientEnvironment() const {
    return {"WAYLAND_DISPLAY=" + socket().string(), "GDK_BACKEND=wayland",
            "XDG_RUNTIME_DIR=" + runtime().string(), "DBUS_SESSION_BUS_ADDRESS=" + busAddress()};
}

void CompositorUnderTest::adopt() const {
    for (const std::string& entry : clientEnvironment()) {
        const auto equals = entry.find('=');
        setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
    unsetenv("DISPLAY");
}

std::string installedVersion(const std::string& package, const testkit::DebianRoot* root) {
    if (root) return root->packageVersion(package);
    ChildProcess::Options options{"/usr/bin/dpkg-query", {"-W", "-f=${Version}", package}};
    options.input = ChildProcess::Input::null;
    auto asked = ChildProcess::run(options, std::chrono::seconds(10));
    return asked && asked->exit.cleanExit() ? asked->output : std::string();
}

}  // namespace tovren::hosttest

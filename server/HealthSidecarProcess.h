#pragma once
// The health sidecar child: the bundle's agent script run by Node.js in its
// health mode, handed the sidecar token on its standard input. It is not
// supervised: a sidecar that ends stays gone until the next launch. Its exit
// is collected as soon as it happens (no zombie is left for the rest of the
// run), and a sidecar that cannot start or that ends on its own says why in
// the log, once.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/HealthSidecarSettings.h"
#include "settings/AppSettings.h"

namespace tovren {

class ChildProcess;

class HealthSidecarProcess {
public:
    using Environment = AppSettings::Environment;

    // `app`: the application's settings, shared with the server; not null.
    HealthSidecarProcess(std::shared_ptr<const AppSettings> app, HealthSidecarSettings settings);
    ~HealthSidecarProcess();  // terminates a running child

    // Starts the sidecar and hands it `token`; `started` runs once, after a
    // complete start only. A failure is logged and leaves nothing running; a
    // second start does nothing.
    void start(const std::string& token, std::function<void()> started);
    // SIGTERM (SIGKILL after the grace period) for a running child; forgets it.
    void terminate();
    bool running() const;

    // Whether this launch should start the sidecar at all: always, except in
    // an isolated test run that does not ask for health ("--qa-health").
    static bool wanted(const LaunchFlags& flags);
    // The health port for a TOVREN_HEALTH_PORT value: 1 to 65535 written in
    // ASCII digits after an optional "+"; anything else the installed port.
    static unsigned short configuredPort(const std::optional<std::string>& text);
    // The whole environment of the sidecar in a test run: nothing inherited.
    static Environment qaEnvironment(const std::filesystem::path& root,
                                     const std::filesystem::path& node, unsigned short wrapperPort,
                                     unsigned short healthPort);
    // The environment of a normal run: the application's own, minus any
    // inherited token or Node options, plus the health mode's variables.
    static Environment normalEnvironment(Environment parent, unsigned short serverPort,
                                         unsigned short healthPort);

private:
    // Collects the child's exit on a thread of its own as soon as it ends.
    void watch(const std::shared_ptr<ChildProcess>& child);
    void stopWatching();

    std::shared_ptr<const AppSettings> app_;
    HealthSidecarSettings settings_;
    std::shared_ptr<ChildProcess> child_;
    std::thread watcher_;
    int stopWatch_ = -1;  // eventfd that ends the watcher
};

}  // namespace tovren

#pragma once
// The health sidecar child: the bundle's agent script run by Node.js in its
// health mode, handed the sidecar token on its standard input. It is not
// supervised: a sidecar that ends stays gone until the next launch. Its exit
// is collected as soon as it happens (no zombie is left for the rest of the
// run), and a sidecar that cannot start or that ends on its own says why in
// the log, once, and keeps a reason the page can be shown.
//
// Node.js is started with "--disable-sigusr1" (no debugger can be attached
// to the token's holder by a signal) only where it knows that option: older
// releases, Debian's among them, refuse to run with it. Node is asked before
// the start, on a thread of the sidecar's own, so the start-up of the
// application does not wait for it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

    // What the page is told when the sidecar is not there, beside the code
    // "sidecar-unavailable".
    static constexpr const char* notInBuildReason = "Health data is not available in this build.";
    static constexpr const char* missingReason =
        "The health service is missing. Reinstall Tovren to restore health data.";
    static constexpr const char* noNodeReason =
        "Health data needs Node.js, which was not found. Install Node.js and restart Tovren.";
    static constexpr const char* testRunReason = "The test run's data folder cannot be used.";
    static constexpr const char* startFailedReason =
        "The health service could not start. Restart Tovren to try again.";
    static constexpr const char* endedReason =
        "The health service stopped. Restart Tovren to try again.";

    // `app`: the application's settings, shared with the server; not null.
    HealthSidecarProcess(std::shared_ptr<const AppSettings> app, HealthSidecarSettings settings);
    ~HealthSidecarProcess();  // terminates a running child

    // Starts the sidecar and hands it `token`; `started` runs once, after a
    // complete start only, on the sidecar's own thread. A failure is logged
    // and leaves nothing running; a second start does nothing. What can be
    // checked without Node.js is checked before this returns.
    void start(const std::string& token, std::function<void()> started);
    // SIGTERM (SIGKILL after the grace period) for a running child; forgets it.
    void terminate();
    bool running() const;
    // Why the sidecar is not running, once that is known: it could not start
    // or it ended. Any thread.
    std::optional<std::string> unavailableReason() const;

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
    struct Launch {
        std::filesystem::path node;
        Environment environment;
        std::string token;
        std::function<void()> started;
    };
    // On the sidecar's thread: asks Node about the option, starts the child,
    // hands it the token, then waits for its exit until terminate().
    void run(Launch launch);
    // Whether `node`, in the sidecar's environment, runs with
    // "--disable-sigusr1"; false when it cannot say in time or the sidecar is
    // being terminated.
    bool nodeKnowsSignalOption(const std::filesystem::path& node, const Environment& environment);
    void watch(const std::shared_ptr<ChildProcess>& child);
    // Keeps the page's reason and writes `line` to the log.
    void fail(const char* reason, const std::string& line);
    bool stopping() const;

    std::shared_ptr<const AppSettings> app_;
    HealthSidecarSettings settings_;
    bool asked_ = false;  // start() ran past its first checks (caller's thread)
    std::thread worker_;
    int stopWatch_ = -1;  // eventfd that ends the worker's wait
    mutable std::mutex mutex_;
    // Under mutex_: the running sidecar, the question to Node while it is
    // out, why the sidecar is not there, and whether it is being ended.
    std::shared_ptr<ChildProcess> child_;
    std::shared_ptr<ChildProcess> probe_;
    std::optional<std::string> reason_;
    bool stopping_ = false;
};

}  // namespace tovren

#pragma once
// Keeps one agent-daemon process alive: starts it once, starts it again after
// a failure with growing delays from one budget of retries for the whole run,
// leaves it stopped after a clean exit, and stops it on request. It knows
// nothing of Node.js, paths or tokens: its creator gives it a port probe, a
// launch operation and sinks for the unavailability reason and the
// lifecycle log.
//
// Concurrency: every field lives on the lifecycle queue. start() posts to it,
// stop() waits on it (never call stop() from the queue itself), termination
// handlers and retry timers hop onto it. The probe, launch and both sinks run
// on the queue.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ChildProcess.h"
#include "support/Queue.h"

namespace tovren {

class AgentdProcessSupervisor : public std::enable_shared_from_this<AgentdProcessSupervisor> {
public:
    // One launched daemon as the supervisor sees it.
    class Process {
    public:
        virtual ~Process() = default;
        virtual bool isRunning() = 0;
        // Ends the process and returns once it has ended.
        virtual void terminate() = 0;
        // Lets the process outlive its holder.
        virtual void leaveRunning() = 0;
    };
    // Called on any thread, once, when the process it was given to ends.
    using TerminationHandler = std::function<void(std::shared_ptr<Process>, ChildExit)>;

    struct Operations {
        // True when the agent port is already taken.
        std::function<bool()> portBusy;
        // Starts one daemon that calls the handler when it ends; throws when
        // it cannot be started and handed its token.
        std::function<std::shared_ptr<Process>(TerminationHandler)> launch;
        // The current unavailability reason; nullopt: agents are available.
        std::function<void(std::optional<std::string>)> report;
        // One lifecycle-log event, without time stamp.
        std::function<void(std::string)> record;
    };

    // The lifecycle queue, and a way to run work on it and wait for it.
    struct Lifecycle {
        std::shared_ptr<Queue> queue;
        std::function<void(const std::function<void()>&)> runAndWait;
    };
    // A lifecycle of its own: a serial queue labelled "tovren.agentd.lifecycle".
    static Lifecycle ownLifecycle();

    static std::shared_ptr<AgentdProcessSupervisor> make(std::vector<double> retryDelaySeconds,
                                                         Operations operations,
                                                         Lifecycle lifecycle = ownLifecycle());
    ~AgentdProcessSupervisor();
    AgentdProcessSupervisor(const AgentdProcessSupervisor&) = delete;
    AgentdProcessSupervisor& operator=(const AgentdProcessSupervisor&) = delete;

    // The first attempt, on the lifecycle queue; later calls, and calls after
    // stop(), do nothing.
    void start();
    // Marks the supervisor stopped for good and ends the child; waits on the
    // lifecycle queue. A retry already scheduled then does nothing, and the
    // end of the stopped child is not reported.
    void stop();
    // Like stop(), but a running child is left running: for the production
    // daemon, which outlives the application.
    void abandon();

    // The texts of the outcomes.
    static std::string retryEvent(const std::string& event, int retry, int budget, double delay);
    static std::string retryReason(const std::string& reason, int retry, int budget);
    static std::string givenUpEvent(const std::string& event, int retries);
    static std::string givenUpReason(const std::string& reason, int retries);
    static std::string exitEvent(const ChildExit& exit);
    static std::string exitReason(const ChildExit& exit);

private:
    AgentdProcessSupervisor(std::vector<double> retryDelaySeconds, Operations operations,
                            Lifecycle lifecycle);
    void attempt();
    void retry(const std::string& reason, const std::string& event);
    void didExit(const std::shared_ptr<Process>& process, const ChildExit& exit);

    Lifecycle lifecycle_;
    Operations operations_;
    std::vector<double> retryDelays_;
    int retries_ = 0;
    std::shared_ptr<Process> child_;
    bool started_ = false;
    bool stopped_ = false;
};

}  // namespace tovren

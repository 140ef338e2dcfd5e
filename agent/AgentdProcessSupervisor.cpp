/*
 * Runs a small state machine on one queue: start() posts the first attempt, attempt() probes the
 * port and launches the daemon, and a busy port, a failed launch or an unclean exit all lead to
 * retry(), which arms a timer for the next attempt. One counter serves these three causes and a
 * successful launch does not reset it, so the delays last for the whole run. Timers and ended
 * children hold the supervisor weakly and hop onto the queue before they touch a field. stop() and
 * abandon() set a flag that later attempts and exits check.
 */
#include "agent/AgentdProcessSupervisor.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "support/SerialQueue.h"

namespace tovren {
namespace {

// The separator of the parts of every lifecycle event.
constexpr const char* dot = " \u00b7 ";

// Events go to the log and reasons to the user. Each pair passes through retry() together, which
// appends how recovery goes on.
const std::string portEvent = std::string("agentd") + dot + "not started" + dot + "port occupied";
const std::string portReason = "Agents are unavailable because the local agent port is occupied.";
const std::string launchEvent = std::string("agentd") + dot + "not started" + dot + "launch failed";
const std::string launchReason = "The local agent process could not start.";
// A clean exit is final, so these two texts are complete and do not pass through retry().
const std::string cleanExitEvent =
    std::string("agentd") + dot + "exited" + dot + "exit code 0" + dot + "not restarted";
const std::string cleanExitReason =
    "The local agent process stopped. Restart Tovren to reconnect agents.";

// Names what exit.status counts, so that the two read together: "signal 9" or "exit code 1".
std::string kind(const ChildExit& exit) {
    return exit.kind == ChildExit::Kind::signaled ? "signal" : "exit code";
}

// %g drops trailing zeros: 1.0 becomes "1" and 0.5 stays "0.5".
std::string formatSeconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

}  // namespace

// The closure holds the queue weakly and so does not keep it alive. Once the queue is gone,
// runAndWait returns without running the work.
AgentdProcessSupervisor::Lifecycle AgentdProcessSupervisor::ownLifecycle() {
    auto queue = std::make_shared<SerialQueue>("tovren.agentd.lifecycle");
    std::weak_ptr<SerialQueue> weak = queue;
    return {queue, [weak](const std::function<void()>& work) {
                if (auto queue = weak.lock()) queue->sync(work);
            }};
}

std::shared_ptr<AgentdProcessSupervisor> AgentdProcessSupervisor::make(
    std::vector<double> retryDelaySeconds, Operations operations, Lifecycle lifecycle) {
    // The constructor is private, out of reach of std::make_shared. Shared ownership is required,
    // because start() and attempt() rely on weak_from_this().
    return std::shared_ptr<AgentdProcessSupervisor>(new AgentdProcessSupervisor(
        std::move(retryDelaySeconds), std::move(operations), std::move(lifecycle)));
}

AgentdProcessSupervisor::AgentdProcessSupervisor(std::vector<double> retryDelaySeconds,
                                                 Operations operations, Lifecycle lifecycle)
    : lifecycle_(std::move(lifecycle)),
      operations_(std::move(operations)),
      retryDelays_(std::move(retryDelaySeconds)) {}

AgentdProcessSupervisor::~AgentdProcessSupervisor() {
    // The last owner may let go while a retry timer holds the supervisor on
    // the lifecycle queue; a queue cannot end itself, so another thread ends it.
    if (lifecycle_.queue && lifecycle_.queue->isCurrent())
        std::thread([queue = std::move(lifecycle_.queue)] {}).detach();
}

void AgentdProcessSupervisor::start() {
    lifecycle_.queue->async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->started_ || self->stopped_) return;
        self->started_ = true;
        self->attempt();
    });
}

void AgentdProcessSupervisor::stop() {
    // Capturing this is enough, since the caller waits until the work is done. The exit that
    // terminate() causes is queued behind this work, so didExit() finds stopped_ set and child_
    // empty.
    lifecycle_.runAndWait([this] {
        stopped_ = true;
        if (child_ && child_->isRunning()) child_->terminate();
        child_.reset();
    });
}

void AgentdProcessSupervisor::abandon() {
    lifecycle_.runAndWait([this] {
        stopped_ = true;
        // Has to come before reset(): the process must be told that it may outlive its holder
        // while it is still held.
        if (child_) child_->leaveRunning();
        child_.reset();
    });
}

void AgentdProcessSupervisor::attempt() {
    if (stopped_) return;
    if (operations_.portBusy()) return retry(portReason, portEvent);

    std::weak_ptr<AgentdProcessSupervisor> weak = weak_from_this();
    // May run on any thread, even before launch() returns. Going through the queue puts didExit()
    // behind the current attempt, so child_ is already stored when the two processes are compared.
    TerminationHandler ended = [weak](std::shared_ptr<Process> process, ChildExit exit) {
        auto self = weak.lock();
        if (!self) return;
        self->lifecycle_.queue->async([weak, process = std::move(process), exit] {
            if (auto self = weak.lock()) self->didExit(process, exit);
        });
    };
    std::shared_ptr<Process> process;
    try {
        process = operations_.launch(std::move(ended));
    } catch (...) {
        // Why it failed does not change what happens next.
        process = nullptr;
    }
    if (!process) return retry(launchReason, launchEvent);
    child_ = std::move(process);
    operations_.report(std::nullopt);
}

// With delays {1, 5} the first failure gives "retry 1/2 in 1 s", the second "retry 2/2 in 5 s",
// and the third finds retries_ at 2 and gives up. An empty list gives up at the first failure.
void AgentdProcessSupervisor::retry(const std::string& reason, const std::string& event) {
    const int budget = static_cast<int>(retryDelays_.size());
    if (retries_ >= budget) {
        operations_.record(givenUpEvent(event, retries_));
        operations_.report(givenUpReason(reason, retries_));
        return;
    }
    const double delay = retryDelays_[static_cast<std::size_t>(retries_)];
    // Raised after the delay is picked and before the texts are made: the index counts from 0, the
    // texts from 1.
    ++retries_;
    operations_.record(retryEvent(event, retries_, budget, delay));
    operations_.report(retryReason(reason, retries_, budget));
    const auto wait = std::chrono::milliseconds(std::llround(delay * 1000.0));
    lifecycle_.queue->asyncAfter(wait, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->attempt();
    });
}

void AgentdProcessSupervisor::didExit(const std::shared_ptr<Process>& process,
                                      const ChildExit& exit) {
    // A child that stop() ended, or one that failed while being launched, is
    // not this supervisor's business any more.
    if (!child_ || child_ != process || stopped_) return;
    // Cleared before the wait for a retry, so that a stop() in between finds no ended child to
    // terminate.
    child_.reset();
    if (exit.cleanExit()) {
        operations_.record(cleanExitEvent);
        operations_.report(cleanExitReason);
        return;
    }
    retry(exitReason(exit), exitEvent(exit));
}

std::string AgentdProcessSupervisor::retryEvent(const std::string& event, int retry, int budget,
                                                double delay) {
    return event + dot + "retry " + std::to_string(retry) + "/" + std::to_string(budget) + " in " +
           formatSeconds(delay) + " s";
}

std::string AgentdProcessSupervisor::retryReason(const std::string& reason, int retry, int budget) {
    return reason + " Retrying (" + std::to_string(retry) + "/" + std::to_string(budget) + ").";
}

std::string AgentdProcessSupervisor::givenUpEvent(const std::string& event, int retries) {
    return event + dot + "recovery stopped after " + std::to_string(retries) + " retries";
}

std::string AgentdProcessSupervisor::givenUpReason(const std::string& reason, int retries) {
    return reason + " Automatic recovery stopped after " + std::to_string(retries) +
           " retries. Restart Tovren to retry.";
}

std::string AgentdProcessSupervisor::exitEvent(const ChildExit& exit) {
    return std::string("agentd") + dot + "exited" + dot + kind(exit) + " " +
           std::to_string(exit.status);
}

std::string AgentdProcessSupervisor::exitReason(const ChildExit& exit) {
    return "The local agent process stopped with " + kind(exit) + " " +
           std::to_string(exit.status) + ".";
}

}  // namespace tovren

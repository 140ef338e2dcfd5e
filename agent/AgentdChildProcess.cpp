/*
 * Starts a daemon child, hands it the token through a pipe and ties its exit to a callback. The
 * order in launch matters: token first, then the exit watch, so a child that could not be given
 * its token is stopped without its end being reported through the callback. After that the object
 * only forwards to the child it holds.
 */
#include "agent/AgentdChildProcess.h"

#include "platform/ChildReaper.h"

namespace tovren {

std::shared_ptr<AgentdChildProcess> AgentdChildProcess::launch(
    ChildProcess::Options options, const std::string& token, const ChildReaper& reaper,
    AgentdProcessSupervisor::TerminationHandler ended, std::chrono::milliseconds stopGrace) {
    options.input = ChildProcess::Input::pipe;
    auto child = ChildProcess::spawn(options);
    try {
        child->writeInput(token + "\n");
        child->closeInput();
    } catch (const ChildProcessError&) {
        // Without this the started child would stay behind with no owner once the error leaves.
        child->stop(stopGrace);
        throw;
    }
    // The constructor is private, which rules out make_shared.
    auto process = std::shared_ptr<AgentdChildProcess>(new AgentdChildProcess(child, stopGrace));
    // The handler holds a shared pointer, so the object stays alive for the callback even if the
    // caller has dropped its own.
    reaper.watch(child, [process, ended = std::move(ended)](const ChildExit& exit) {
        if (ended) ended(process, exit);
    });
    return process;
}

AgentdChildProcess::AgentdChildProcess(std::shared_ptr<ChildProcess> child,
                                       std::chrono::milliseconds stopGrace)
    : child_(std::move(child)), stopGrace_(stopGrace) {}

bool AgentdChildProcess::isRunning() { return child_->isRunning(); }

void AgentdChildProcess::terminate() { child_->stop(stopGrace_); }

}  // namespace tovren

namespace tovren {

void AgentdChildProcess::leaveRunning() { child_->leaveRunning(); }

}  // namespace tovren

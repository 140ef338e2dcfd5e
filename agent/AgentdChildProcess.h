#pragma once
// A daemon process as the supervisor holds it: a child started from an
// argument vector that receives the token as the first line of its standard
// input (never in its environment or arguments), whose end is collected on
// the main loop, and that is stopped with SIGTERM and, after a grace period,
// SIGKILL.
#include <chrono>
#include <memory>
#include <string>

#include "agent/AgentdProcessSupervisor.h"
#include "platform/ChildProcess.h"

namespace tovren {

class ChildReaper;

class AgentdChildProcess final : public AgentdProcessSupervisor::Process {
public:
    // Starts the program (standard input a pipe; `options.input` is
    // overridden), writes `token` and a line feed, closes the pipe, and then
    // has `reaper` report the child's end to `ended`. Throws
    // ChildProcessError when the child cannot be started or handed the
    // token; a child that started is stopped before the throw.
    static std::shared_ptr<AgentdChildProcess> launch(
        ChildProcess::Options options, const std::string& token, const ChildReaper& reaper,
        AgentdProcessSupervisor::TerminationHandler ended, std::chrono::milliseconds stopGrace);

    bool isRunning() override;
    // SIGTERM, then SIGKILL after the grace period; returns once collected.
    void terminate() override;
    void leaveRunning() override;

    pid_t pid() const { return child_->pid(); }

private:
    AgentdChildProcess(std::shared_ptr<ChildProcess> child, std::chrono::milliseconds stopGrace);

    std::shared_ptr<ChildProcess> child_;
    std::chrono::milliseconds stopGrace_;
};

}  // namespace tovren

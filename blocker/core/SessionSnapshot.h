#pragma once
// A focus session as the page last reported it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blocker/core/BlockerDate.h"

namespace tovren {

// One work period of a paired session.
struct WorkInterval {
    BlockerDate start = 0;
    BlockerDate end = 0;

    friend bool operator==(const WorkInterval&, const WorkInterval&) = default;
};

struct SessionSnapshot {
    enum class Mode { solo, paired };
    enum class Phase { settle, work, paused, breakPhase, ended };

    std::string sessionId;
    std::int64_t rev = 0;
    Mode mode = Mode::solo;
    Phase phase = Phase::settle;
    std::string taskTitle;
    BlockerDate startAt = 0;
    BlockerDate endsAt = 0;
    double remainingSec = 0;
    std::optional<BlockerDate> pausedAt;
    // Milliseconds to add to this machine's wall clock to read the paired
    // session server's clock.
    std::optional<double> serverOffsetMs;
    std::optional<std::vector<WorkInterval>> workIntervals;

    // Throws BlockerError(invalid) at the first rule that fails.
    void validate() const;

    // Member-wise; texts by canonical equivalence, numbers numerically.
    friend bool operator==(const SessionSnapshot& a, const SessionSnapshot& b);

    // "solo", "paired"; "settle", "work", "paused", "break", "ended".
    static std::string_view text(Mode mode);
    static std::string_view text(Phase phase);
    static std::optional<Mode> modeFromText(std::string_view text);
    static std::optional<Phase> phaseFromText(std::string_view text);
};

}  // namespace tovren

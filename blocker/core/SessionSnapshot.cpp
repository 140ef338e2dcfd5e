/*
 * Checks a reported session before it is relied on, compares two reports, and converts mode and
 * phase to and from their stored words. Validation changes nothing and stops at the first broken
 * rule, always with the same error code, so the caller does not learn which rule failed. The
 * conversions back from text give nullopt for an unknown word.
 */
#include "blocker/core/SessionSnapshot.h"

#include <cmath>

#include "blocker/core/BlockerError.h"
#include "blocker/core/BlockerText.h"
#include "support/Utf16.h"

namespace tovren {

namespace {

[[noreturn]] void invalidSnapshot() { throw BlockerError(BlockerError::Code::invalid); }

}  // namespace

void SessionSnapshot::validate() const {
    auto idLength = text::utf16Length(sessionId);
    if (idLength == 0 || idLength > 200) invalidSnapshot();
    if (rev < 0) invalidSnapshot();
    if (text::utf16Length(taskTitle) > 200) invalidSnapshot();
    // NaN compares false with everything, so the sign test alone would let it through.
    if (!std::isfinite(remainingSec) || remainingSec < 0) invalidSnapshot();
    // Equal times are refused too: a session must have some length.
    if (!(startAt < endsAt)) invalidSnapshot();
    // This works one way only: a pausedAt in another phase is accepted.
    if (phase == Phase::paused && !pausedAt) invalidSnapshot();
    // Solo sessions skip this block, so intervals or an offset they carry go unchecked.
    if (mode == Mode::paired) {
        if (!workIntervals || workIntervals->empty()) invalidSnapshot();
        if (!serverOffsetMs || !std::isfinite(*serverOffsetMs)) invalidSnapshot();
        // Each interval is checked by itself against the session, not against its neighbours, so a
        // valid snapshot does not promise sorted or disjoint intervals.
        for (const auto& interval : *workIntervals) {
            if (interval.start < startAt) invalidSnapshot();
            if (interval.end > endsAt) invalidSnapshot();
            if (!(interval.start < interval.end)) invalidSnapshot();
        }
    }
}

bool operator==(const SessionSnapshot& a, const SessionSnapshot& b) {
    // A new field has to be added here by hand; otherwise snapshots differing only in it compare
    // equal, also inside StoredSession's defaulted comparison.
    return blockertext::sameText(a.sessionId, b.sessionId) && a.rev == b.rev && a.mode == b.mode &&
           a.phase == b.phase && blockertext::sameText(a.taskTitle, b.taskTitle) &&
           a.startAt == b.startAt && a.endsAt == b.endsAt && a.remainingSec == b.remainingSec &&
           a.pausedAt == b.pausedAt && a.serverOffsetMs == b.serverOffsetMs &&
           a.workIntervals == b.workIntervals;
}

std::string_view SessionSnapshot::text(Mode mode) {
    return mode == Mode::paired ? "paired" : "solo";
}

std::string_view SessionSnapshot::text(Phase phase) {
    switch (phase) {
        case Phase::settle:
            return "settle";
        case Phase::work:
            return "work";
        case Phase::paused:
            return "paused";
        case Phase::breakPhase:
            return "break";
        case Phase::ended:
            return "ended";
    }
    // Reached only by a value outside the enumerators.
    return "settle";
}

std::optional<SessionSnapshot::Mode> SessionSnapshot::modeFromText(std::string_view text) {
    if (text == "solo") return Mode::solo;
    if (text == "paired") return Mode::paired;
    return std::nullopt;
}

std::optional<SessionSnapshot::Phase> SessionSnapshot::phaseFromText(std::string_view value) {
    // Searching through text() keeps both directions in step, but a new phase must join this list
    // to be readable.
    for (Phase phase :
         {Phase::settle, Phase::work, Phase::paused, Phase::breakPhase, Phase::ended}) {
        if (text(phase) == value) return phase;
    }
    return std::nullopt;
}

}  // namespace tovren

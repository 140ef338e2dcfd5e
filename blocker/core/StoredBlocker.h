#pragma once
// Everything the blocking engine keeps across restarts ("blocker.json").
//
// Spans that must survive sleep and restarts are anchored to the monotonic
// clock of one boot: they end at monotonic `writtenAtMs` + `spanMs` and mean
// something only while the boot id is the one they were written with.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "blocker/core/BlockList.h"
#include "blocker/core/BlockSchedules.h"
#include "blocker/core/SessionSnapshot.h"

namespace tovren {

struct StoredLimit {
    double spanMs = 0;
    std::string bootId;
    double writtenAtMs = 0;

    friend bool operator==(const StoredLimit&, const StoredLimit&) = default;
};

// A temporary unblock of one item: "pass" after the wait, "rest" after
// repeated returns to a hidden app.
struct StoredPass {
    std::string itemId;
    std::string kind;
    double spanMs = 0;
    std::string bootId;
    double writtenAtMs = 0;

    friend bool operator==(const StoredPass&, const StoredPass&) = default;
};

// A paired session's server clock tied to the monotonic clock.
struct PairedAnchor {
    BlockerDate serverNow = 0;
    std::string bootId;
    double writtenAtMs = 0;

    friend bool operator==(const PairedAnchor&, const PairedAnchor&) = default;
};

// Reports of an ended session are ignored until `until`.
struct Tombstone {
    std::string sessionId;
    BlockerDate until = 0;

    friend bool operator==(const Tombstone&, const Tombstone&) = default;
};

// The session that was running when the application quit.
struct PendingExit {
    std::string sessionId;
    BlockerDate at = 0;

    friend bool operator==(const PendingExit&, const PendingExit&) = default;
};

struct StoredSession {
    SessionSnapshot snapshot;
    // The list's items as they were when the session was armed.
    std::vector<BlockItem> armedItems;
    bool armed = false;
    bool armOffered = false;
    bool permanentlyOff = false;
    // "menu", "released" or "pause-cap".
    std::optional<std::string> stoppedBy;
    bool hasWorked = false;
    std::optional<StoredLimit> deadline;
    std::optional<StoredLimit> pauseGuard;
    std::optional<PairedAnchor> pairedAnchor;

    friend bool operator==(const StoredSession&, const StoredSession&) = default;
};

struct StoredBlocker {
    static constexpr std::int64_t currentSchema = 2;

    std::int64_t schema = currentSchema;
    BlockList list;
    std::optional<StoredSession> session;
    std::vector<StoredPass> passes;
    std::vector<Tombstone> tombstones;
    std::vector<std::string> releasedSessionIDs;
    std::optional<PendingExit> pendingExit;
    std::optional<WindowStop> windowStop;

    friend bool operator==(const StoredBlocker&, const StoredBlocker&) = default;
};

}  // namespace tovren

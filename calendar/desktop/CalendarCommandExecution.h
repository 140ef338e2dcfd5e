#pragma once
// Runs one accepted page command against the calendar engine: replays a
// known operation id, calls the engine, stores the receipt and arms the
// batch continuation. Runs on the calendar queue only.
#include <functional>

#include "calendar/engine/CalendarAdapter.h"
#include "calendar/engine/CalendarCommand.h"
#include "support/Json.h"

namespace tovren {

class CalendarEngine;

// What the command needs of the bridge that owns the engine.
class CalendarCommandHost {
public:
    virtual ~CalendarCommandHost() = default;
    // Arms the continuation of a batch the engine left pending.
    virtual void scheduleNextBatch() = 0;
    // Forgets an armed batch continuation.
    virtual void cancelScheduledBatch() = 0;
    // The completion handed to the store's access request: it may run on
    // any thread, after the host is gone; it finishes the request on the
    // host's calendar queue.
    virtual std::function<void()> accessCompletion() = 0;
};

// The reply value, or throws the engine's failure (CalendarFailure), a
// decoding error or the receipt store's error unchanged.
Json executeCalendarCommand(const CalendarCommand& command, CalendarEngine& engine,
                            CalendarAdapter& adapter, CalendarCommandHost& host);

}  // namespace tovren

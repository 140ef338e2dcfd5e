/*
 * Forwards a test's sync to the engine with the epoch, state id and change sequence read from that
 * same engine, so only rev can be stale.
 */
#include "calendar/engine/tests/EngineWorld.h"

#include <nlohmann/json.hpp>

namespace tovren {

Json EngineWorld::sync(CalendarEngine& engine, std::int64_t rev,
                       const std::vector<TimeboxItem>& items, const std::string& availability,
                       std::optional<std::int64_t> reminderMin) {
    return engine.sync(engine.epoch(), rev, engine.file().stateId, engine.file().changeSeq, items,
                       availability, reminderMin);
}

}  // namespace tovren

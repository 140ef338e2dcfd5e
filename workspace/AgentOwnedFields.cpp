/*
 * Merges a page's whole-task write with the stored task, so that the page can neither change nor
 * drop what the agent side wrote. It first decides whether the stored reservation has lapsed, then
 * extends the list of closed ids, then rebuilds the agent object from the stored values. Other
 * keys of that object stay as the page sent them, except pendingLaunch on a closing task.
 */
#include "workspace/AgentOwnedFields.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "workspace/OpenReservations.h"
#include "workspace/StoreValues.h"

namespace tovren {

Json preserveOwnedAgentFields(const Json* stored, Json incoming, std::int64_t nowMillis) {
    if (!incoming.is_object()) {
        return incoming;
    }
    Json fresh = store::objectOrEmpty(json::member(incoming, "agent"));
    const Json old = stored ? store::objectOrEmpty(json::member(*stored, "agent")) : Json::object();

    const bool closing = json::isTrue(json::member(incoming, "done")) ||
                         json::isTrue(json::member(incoming, "archived"));

    const Json* openedIn = json::member(old, "openedIn");
    bool lapsed = false;
    if (json::isObject(openedIn)) {
        if (closing) {
            lapsed = true;
        } else {
            // A reservation without a readable time counts as made at 0, the start of 1970, and so
            // has lapsed by a present-day clock.
            std::int64_t at = json::truncatedInteger(json::member(*openedIn, "at")).value_or(0);
            auto age = store::elapsedMillis(nowMillis, at);
            // An age beyond the 64-bit range is far past any day.
            lapsed = !age || *age > OpenReservations::lifeMillis;
        }
    }

    Json closedIds = Json::array();
    if (const Json* ids = json::member(old, "closedOpenIds"); ids && json::isArrayOfStrings(*ids)) {
        closedIds = *ids;
    }
    if (lapsed) {
        // The search keeps an id from being listed twice.
        if (const std::string* openId = json::stringOf(json::member(*openedIn, "openId"));
            openId &&
            std::find(closedIds.begin(), closedIds.end(), Json(*openId)) == closedIds.end()) {
            closedIds.push_back(*openId);
        }
    }

    for (const char* key :
         {"thread", "openedIn", "closedOpenIds", "launch", "launches", "launchLog"}) {
        // Erased before the stored value is looked up, so a value sent by the page is gone even
        // when the stored task has none.
        fresh.erase(key);
        const Json* previous = json::member(old, key);
        const std::string_view name = key;
        if (name == "openedIn") {
            if (previous && !lapsed) {
                fresh[key] = *previous;
            }
        } else if (name == "thread") {
            // Only a thread of kind "opened" goes with its reservation; other threads stay.
            bool openedThread = json::isObject(previous) &&
                                json::isString(json::member(*previous, "kind"), "opened");
            if (previous && !(lapsed && openedThread)) {
                fresh[key] = *previous;
            }
        } else if (name == "closedOpenIds") {
            if (!closedIds.empty()) {
                fresh[key] = closedIds;
            }
        } else if (previous) {
            fresh[key] = *previous;
        }
    }
    if (closing) {
        fresh.erase("pendingLaunch");
    }
    if (fresh.empty()) {
        incoming.erase("agent");
    } else {
        incoming["agent"] = std::move(fresh);
    }
    return incoming;
}

}  // namespace tovren

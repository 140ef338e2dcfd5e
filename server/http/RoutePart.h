#pragma once
// A part the route rows reach through what the server lends them
// (RouteServices::parts): the state a subsystem's routes keep between
// requests (a store on disk, a ledger), or one of the server's own. A
// subsystem hands the server the maker of its part (tovren_register PARTS
// in its build file); the server makes each at start, owns it for its whole
// life and erases it when everything is wiped.
#include <memory>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tovren {

class Clock;
struct AppSettings;

class RoutePart {
public:
    virtual ~RoutePart() = default;
    // Erases what the part keeps for the person: one result per erased
    // item ({"item": <word>, "ok": <bool>}). A part that keeps nothing
    // answers none.
    virtual nlohmann::json wipe();
};

// A subsystem's part as it hands it to the server. Parts are made, and
// wiped, in the order of their places; no two share a place.
struct RoutePartRow {
    int place;
    std::string_view name;  // for the messages of a place taken twice
    // Throws when the part cannot be made: the server is not made then.
    std::unique_ptr<RoutePart> (*make)(const AppSettings& app, Clock& clock);
};

}  // namespace tovren

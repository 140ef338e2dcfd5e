#pragma once
// The rows of the route table that no request can ever reach. Rows are tried
// block by block in the order of places and the first that matches answers,
// so a row is dead when an earlier one, without a further condition, takes
// every request it would: a method that takes the later row's (the same, or
// every method) and a pattern that matches every path of the later row's
// (the same pattern read the same way, or, for a later pattern without
// placeholders, that one path). Patterns that only overlap, as a path with
// empty segments reaching the daemon's relays before a workspace document,
// are not dead rows: each still answers paths of its own.
#include <span>
#include <string>
#include <vector>

#include "server/http/Route.h"

namespace tovren::servertest {

// One line per dead row, naming it and the row that answers instead:
// "GET /api/health at place 60 is never reached: GET /api/health at place 50
// answers first".
std::vector<std::string> rowsNeverReached(const std::vector<std::span<const RouteBlock>>& parts);

}  // namespace tovren::servertest

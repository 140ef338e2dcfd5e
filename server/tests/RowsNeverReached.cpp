/*
 * Finds the rows of a route table that an earlier row answers for in full, and returns one line of
 * text for each. The blocks of all parts are ordered by place and flattened into one list of rows,
 * then each row is compared with those before it until one covers it. Where the comparison can't
 * show full coverage, the row is left out.
 */
#include "server/tests/RowsNeverReached.h"

#include <algorithm>

#include "server/http/RoutePattern.h"

namespace tovren::servertest {
namespace {

struct PlacedRow {
    int place;
    const Route* row;
};

bool hasPlaceholder(std::string_view pattern) {
    return pattern.find_first_of("{*") != std::string_view::npos;
}

// Whether `earlier` answers every request `later` would.
bool answersFirst(const Route& earlier, const Route& later) {
    if (earlier.accepts) return false;
    // An earlier "GET" doesn't cover a later row with an empty method, since "GET" differs from ""
    // and the later row still takes other methods.
    if (!earlier.method.empty() && earlier.method != later.method) return false;
    if (earlier.pattern == later.pattern && earlier.slashes == later.slashes) return true;
    // A later pattern of plain text is one path, or, read by segments, the
    // paths with those segments, which an earlier row reading by segments
    // takes alike.
    if (hasPlaceholder(later.pattern)) return false;
    if (later.slashes == Slashes::segments && earlier.slashes == Slashes::exact) return false;
    // Without placeholders the later pattern serves as the request path on which the earlier one
    // is tried.
    return matchesRoutePattern(earlier.pattern, later.pattern, earlier.slashes);
}

std::string named(const PlacedRow& placed) {
    const Route& row = *placed.row;
    return std::string(row.method.empty() ? "*" : row.method) + " " + std::string(row.pattern) +
           (row.slashes == Slashes::segments ? " (by segments)" : "") + " at place " +
           std::to_string(placed.place);
}

}  // namespace

std::vector<std::string> rowsNeverReached(const std::vector<std::span<const RouteBlock>>& parts) {
    std::vector<const RouteBlock*> blocks;
    for (std::span<const RouteBlock> part : parts)
        for (const RouteBlock& block : part) blocks.push_back(&block);
    // Stable, so blocks with equal places keep the order in which the parts list them.
    std::ranges::stable_sort(blocks, {}, [](const RouteBlock* block) { return block->place; });
    std::vector<PlacedRow> rows;
    for (const RouteBlock* block : blocks)
        for (const Route& row : block->rows) rows.push_back({block->place, &row});

    std::vector<std::string> dead;
    for (std::size_t later = 0; later < rows.size(); ++later) {
        for (std::size_t earlier = 0; earlier < later; ++earlier) {
            if (!answersFirst(*rows[earlier].row, *rows[later].row)) continue;
            dead.push_back(named(rows[later]) + " is never reached: " + named(rows[earlier]) +
                           " answers first");
            // The first covering row is the one that answers; going on could list the same dead
            // row twice.
            break;
        }
    }
    return dead;
}

}  // namespace tovren::servertest

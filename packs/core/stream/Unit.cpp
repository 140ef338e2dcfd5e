/*
 * Lists a unit's digests, and picks whether a segment's wanted pieces come as the whole object or
 * as runs of neighbours.
 */
#include "packs/core/stream/Unit.h"

namespace tovren {

std::vector<std::string> Unit::digests() const {
    std::vector<std::string> out;
    out.reserve(pieces.size());
    for (const auto& piece : pieces) out.push_back(piece.sha256);
    return out;
}

std::optional<FillPlan> FillPlan::make(const std::vector<DeliveryPiece>& segment,
                                       std::int64_t bytes, const std::set<std::string>& wanted,
                                       bool noRanges) {
    std::int64_t wantedBytes = 0;
    bool any = false;
    for (const auto& piece : segment) {
        if (wanted.contains(piece.sha256)) {
            any = true;
            wantedBytes += piece.bytes;
        }
    }
    if (!any) return std::nullopt;
    // Of 100 bytes, 50 wanted take the whole object and 49 take runs; doubling avoids rounding an
    // odd size.
    if (noRanges || 2 * wantedBytes >= bytes) return FillPlan{Whole{}};
    Runs runs;
    bool open = false;
    for (const auto& piece : segment) {
        // An unwanted piece ends the run, so wanted, wanted, unwanted, wanted gives two runs, of
        // two and one.
        if (!wanted.contains(piece.sha256)) {
            open = false;
            continue;
        }
        if (!open) runs.emplace_back();
        runs.back().push_back(piece);
        open = true;
    }
    return FillPlan{std::move(runs)};
}

}  // namespace tovren

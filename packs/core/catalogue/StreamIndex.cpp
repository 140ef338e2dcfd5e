/*
 * Finds a mode's entry by linear search; the pointer returned points into the entries vector and
 * is valid only while that vector is unchanged.
 */
#include "packs/core/catalogue/StreamIndex.h"

namespace tovren {

const StreamEntry* StreamIndex::entry(std::string_view mode) const {
    for (const auto& e : entries) {
        if (e.mode == mode) return &e;
    }
    return nullptr;
}

}  // namespace tovren

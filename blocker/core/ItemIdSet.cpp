/*
 * Builds the shared sorted vector behind a set of ids and answers lookups and comparisons from it.
 * The lookups and the comparison with std::set rely on the sorted, unique order, which fromSorted
 * takes on trust from its caller.
 */
#include "blocker/core/ItemIdSet.h"

#include <algorithm>

namespace tovren {

ItemIdSet::ItemIdSet(std::initializer_list<std::string> ids) {
    std::vector<std::string> sorted(ids);
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    *this = fromSorted(std::move(sorted));
}

ItemIdSet ItemIdSet::fromSorted(std::vector<std::string> ids) {
    ItemIdSet set;
    // The empty set keeps a null pointer, so any two empty sets share and need no allocation.
    if (!ids.empty()) set.ids_ = std::make_shared<const std::vector<std::string>>(std::move(ids));
    return set;
}

const std::vector<std::string>& ItemIdSet::ids() const {
    static const std::vector<std::string> none;
    return ids_ ? *ids_ : none;
}

bool ItemIdSet::contains(std::string_view id) const {
    const auto& all = ids();
    // Binary search finds the first id not less than the wanted one, which may be a different id
    // or the end.
    const auto found = std::lower_bound(all.begin(), all.end(), id,
                                        [](const std::string& a, std::string_view b) { return a < b; });
    return found != all.end() && *found == id;
}

bool operator==(const ItemIdSet& a, const ItemIdSet& b) {
    return a.shares(b) || a.ids() == b.ids();
}

bool operator==(const ItemIdSet& a, const std::set<std::string>& b) {
    // Both sides run in ascending order, so they compare pairwise. The size test must come first,
    // as std::equal reads as many elements of b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace tovren

/*
 * Works out from plain values which modes to fill and which cached digests to give up.
 * evictionRank sorts the modes, order turns that ranking into a single deletion list, and both
 * evict and room walk this list, so the space room counts on is space that evict would free before
 * the mode's own pieces. fillSet and parsePlayed stand apart and deal with play stamps.
 */
#include "packs/core/catalogue/CacheLimits.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "packs/core/catalogue/PackNames.h"
#include "support/Json.h"

namespace tovren::CacheLimits {

namespace {

std::int64_t totalOf(const Cached& cached) {
    std::int64_t total = 0;
    for (const auto& [digest, bytes] : cached) total += bytes;
    return total;
}

}  // namespace

std::vector<std::string> fillSet(const std::set<std::string>& wanted,
                                 const std::map<std::string, std::int64_t>& played,
                                 std::int64_t now, std::int64_t windowMs) {
    std::vector<std::pair<std::int64_t, std::string>> kept;
    for (const auto& mode : wanted) {
        auto stamp = played.find(mode);
        if (stamp == played.end()) continue;
        // Computed so that no subtraction can overflow; a future stamp is recent.
        if (stamp->second >= now || now - stamp->second <= windowMs) {
            kept.emplace_back(stamp->second, mode);
        }
    }
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
        // The names come from a set and differ, so the tie-break on name leaves no two elements
        // equal and the unstable sort still gives one fixed result.
        if (a.first != b.first) return a.first > b.first;
        return a.second < b.second;
    });
    std::vector<std::string> out;
    for (auto& [stamp, mode] : kept) out.push_back(std::move(mode));
    return out;
}

std::vector<Mode> evictionRank(const std::vector<Mode>& modes) {
    std::vector<Mode> never;
    std::vector<Mode> played;
    for (const auto& m : modes) (m.played ? played : never).push_back(m);
    std::stable_sort(never.begin(), never.end(),
                     [](const Mode& a, const Mode& b) { return a.mode < b.mode; });
    std::stable_sort(played.begin(), played.end(), [](const Mode& a, const Mode& b) {
        if (*a.played != *b.played) return *a.played > *b.played;
        return a.mode < b.mode;
    });
    // Reversing flips both sort keys at once. With a and b stamped 5 and c stamped 9, the sort
    // gives c, a, b and the reversal b, a, c: oldest first, later name first.
    std::reverse(played.begin(), played.end());
    never.insert(never.end(), played.begin(), played.end());
    return never;
}

std::vector<std::pair<std::string, std::optional<std::string>>> order(
    const std::vector<Mode>& modes, const Cached& cached, const Protected& protectedDigests) {
    const std::vector<Mode> ranked = evictionRank(modes);
    // A shared piece belongs to the mode that gives up its pieces last. Modes
    // are told apart by rank, since a name could in principle repeat.
    std::map<std::string, std::size_t> owner;
    // Ranks are visited from last to first and emplace keeps an existing key, so a digest used by
    // ranks 0 and 2 stays with rank 2. The test runs before the decrement, which lets the unsigned
    // index reach 0 and stop, also for an empty list.
    for (std::size_t r = ranked.size(); r-- > 0;) {
        for (const auto& digest : ranked[r].warm) owner.emplace(digest, r);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    for (const auto& [digest, bytes] : cached) {
        if (!owner.contains(digest) && !protectedDigests.contains(digest)) {
            out.emplace_back(digest, std::nullopt);
        }
    }
    for (std::size_t r = 0; r < ranked.size(); ++r) {
        std::set<std::string> listed;
        const auto& warm = ranked[r].warm;
        for (auto it = warm.rbegin(); it != warm.rend(); ++it) {
            auto own = owner.find(*it);
            // The insert into `listed` comes last, so it runs only for digests that are owned,
            // cached and unprotected. A digest repeated in the list is placed by its last
            // occurrence, the first one met when walking backwards.
            if (own == owner.end() || own->second != r || !cached.contains(*it) ||
                protectedDigests.contains(*it) || !listed.insert(*it).second) {
                continue;
            }
            out.emplace_back(*it, ranked[r].mode);
        }
    }
    return out;
}

std::vector<std::string> evict(std::int64_t cap, const std::vector<Mode>& modes,
                               const Cached& cached, const Protected& protectedDigests) {
    std::int64_t total = totalOf(cached);
    std::vector<std::string> out;
    if (total <= cap) return out;
    for (const auto& [digest, mode] : order(modes, cached, protectedDigests)) {
        // Whole pieces go until the total fits: with a cap of 100 and pieces of 60, 50 and 30 in
        // that order, dropping the 60 leaves 80 and the loop ends. If the list runs out first, for
        // instance because the rest is protected, the total stays over the cap.
        if (total <= cap) break;
        out.push_back(digest);
        total -= cached.at(digest);
    }
    return out;
}

std::int64_t room(const std::string& mode, std::int64_t cap, const std::vector<Mode>& modes,
                  const Cached& cached, const Protected& protectedDigests) {
    const std::int64_t total = totalOf(cached);
    const std::vector<Mode> ranked = evictionRank(modes);
    std::set<std::string> earlier;
    for (const auto& m : ranked) {
        // The mode's own pieces aren't counted as freeable, nor are those of modes ranked after
        // it. A name that isn't in the list never stops the loop, so all modes then count as
        // earlier.
        if (m.mode == mode) break;
        earlier.insert(m.mode);
    }
    std::int64_t freeable = 0;
    for (const auto& [digest, owner] : order(modes, cached, protectedDigests)) {
        if (!owner || earlier.contains(*owner)) freeable += cached.at(digest);
    }
    return cap - total + freeable;
}

std::map<std::string, std::int64_t> parsePlayed(const nlohmann::json* value) {
    std::map<std::string, std::int64_t> out;
    if (value == nullptr || !value->is_object()) return out;
    for (const auto& [key, stamp] : value->items()) {
        if (!PackNames::isSlug(key) || !stamp.is_number()) continue;
        // is_number_integer is true for unsigned values as well, so this test has to come first
        // for large ones to be compared before they are narrowed to a signed type.
        if (stamp.is_number_unsigned()) {
            auto v = stamp.get<std::uint64_t>();
            if (v > 0 && v < 9'000'000'000'000'000ULL) out[key] = static_cast<std::int64_t>(v);
        } else if (stamp.is_number_integer()) {
            auto v = stamp.get<std::int64_t>();
            if (v > 0 && v < 9'000'000'000'000'000LL) out[key] = v;
        } else {
            double d = stamp.get<double>();
            // The range is tested before the cast because converting a double that doesn't fit is
            // undefined. 1500.0 is kept as 1500, while 1500.5 fails the trunc test.
            if (std::isfinite(d) && d > 0 && d < 9e15 && std::trunc(d) == d) {
                out[key] = static_cast<std::int64_t>(d);
            }
        }
    }
    return out;
}

}  // namespace tovren::CacheLimits

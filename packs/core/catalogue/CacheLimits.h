#pragma once
// The piece cache's policy: which wanted modes get background fill and in
// what order, which cached pieces go first when the cache is over its cap,
// and how many bytes a mode may still fill. Pure functions.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tovren::CacheLimits {

struct Mode {
    std::string mode;
    std::optional<std::int64_t> played;  // ms since 1970; absent: never played
    // Digests the mode uses; it gives them up from the end backwards.
    std::vector<std::string> warm;

    friend bool operator==(const Mode&, const Mode&) = default;
};

using Cached = std::map<std::string, std::int64_t>;  // digest -> bytes
using Protected = std::set<std::string>;

// Wanted modes played within the window (or stamped in the future), most
// recent first; equal stamps by name.
std::vector<std::string> fillSet(const std::set<std::string>& wanted,
                                 const std::map<std::string, std::int64_t>& played,
                                 std::int64_t now, std::int64_t windowMs);

// Never-played modes by name, then played modes oldest first (equal stamps:
// the later name first).
std::vector<Mode> evictionRank(const std::vector<Mode>& modes);

// Unprotected cached digests in the order they go: orphans by name, then
// each mode's pieces (the ones it owns) from the end of its list, modes in
// rank order. The second member is the owning mode; none for an orphan.
std::vector<std::pair<std::string, std::optional<std::string>>> order(
    const std::vector<Mode>& modes, const Cached& cached, const Protected& protectedDigests);

// The digests to delete to get back under `cap`, in order.
std::vector<std::string> evict(std::int64_t cap, const std::vector<Mode>& modes,
                               const Cached& cached, const Protected& protectedDigests);

// Bytes `mode` may still fill: cap - total + what orphans and modes ranked
// before it could free. May be negative.
std::int64_t room(const std::string& mode, std::int64_t cap, const std::vector<Mode>& modes,
                  const Cached& cached, const Protected& protectedDigests);

// The "played" record of the wanted file: slug keys with positive integral
// millisecond values below 9e15. Anything else is dropped.
std::map<std::string, std::int64_t> parsePlayed(const nlohmann::json* value);

}  // namespace tovren::CacheLimits

#pragma once
// The archive-era catalogue (version 1): one tar archive per mode, signed
// like the version-2 catalogue. Also home of the supported player set that
// both catalogue versions apply.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/Encoding.h"

namespace tovren {

struct PackEntry {
    std::string mode;
    std::string id;
    std::int64_t player = 0;
    std::string build;
    std::string url;
    std::int64_t bytes = 0;
    std::string sha256;

    std::string build12() const { return build.substr(0, 12); }
    // "<id>-<build12>.tar"
    std::string archiveName() const { return id + "-" + build12() + ".tar"; }

    friend bool operator==(const PackEntry&, const PackEntry&) = default;
};

namespace PackIndex {

// The player versions this program plays: {3}.
const std::set<std::int64_t>& players();
inline constexpr std::int64_t archiveBytesMax = 2'147'483'648;

// The entries in file order, at most one per mode, or nothing when the file
// is invalid.
std::optional<std::vector<PackEntry>> verified(std::string_view file, const Bytes& publicKey,
                                               bool allowLoopbackHTTP);
// One element of "packs"; the player set is not applied here.
std::optional<PackEntry> entry(const nlohmann::json& element, bool allowLoopbackHTTP);
// Any "https" URL with a host and no user part; plain "http" only to
// "127.0.0.1" or "localhost" (exactly so written) with the loopback flag.
bool urlAllowed(std::string_view url, bool allowLoopbackHTTP);

}  // namespace PackIndex
}  // namespace tovren

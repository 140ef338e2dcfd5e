/*
 * Stores the engine's settings and does two small calculations on them: picking a step from a
 * back-off ladder and turning the fill window into milliseconds.
 */
#include "packs/core/stream/PackStreamConfig.h"

#include <algorithm>
#include <cmath>

namespace tovren {

PackStreamConfig::PackStreamConfig(std::filesystem::path root, std::vector<std::string> indexURLs,
                                   Bytes publicKey, std::optional<std::filesystem::path> bundle)
    : root(std::move(root)),
      indexURLs(std::move(indexURLs)),
      publicKey(std::move(publicKey)),
      bundle(std::move(bundle)) {}

double PackStreamConfig::step(const std::vector<double>& ladder, std::int64_t count) {
    if (ladder.empty()) return 0;
    auto last = static_cast<std::int64_t>(ladder.size()) - 1;
    // With {2, 10, 30}, count 1 gives 10, count 7 gives 30 and a negative count gives 2.
    return ladder[static_cast<std::size_t>(std::clamp<std::int64_t>(count, 0, last))];
}

std::int64_t PackStreamConfig::recentWindowMs() const {
    return static_cast<std::int64_t>(std::llround(recentWindow * 1000));
}

}  // namespace tovren

/*
 * Resolves each pair of process and application id once and keeps the answer, even an empty one,
 * until keepOnly drops its process.
 */
#include "blocker/host/WindowApps.h"

namespace tovren {

const std::string& WindowApps::appOf(std::int32_t pid, const std::string& applicationID) {
    auto key = std::make_pair(pid, applicationID);
    if (auto found = known_.find(key); found != known_.end()) return found->second;
    std::string app = resolver_.appOf(pid, WindowNames{applicationID, {}, {}});
    // Later inserts do not move map entries, so the returned reference holds until keepOnly erases
    // it.
    return known_.emplace(std::move(key), std::move(app)).first->second;
}

void WindowApps::keepOnly(const std::set<std::int32_t>& pids) {
    std::erase_if(known_, [&](const auto& entry) { return !pids.contains(entry.first.first); });
}

}  // namespace tovren

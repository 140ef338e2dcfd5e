/*
 * Counts returns to the front that follow a hide: didHide marks the id, and didReactivateAfterHide
 * uses up that mark and stores the time of the return.
 */
#include "blocker/core/ActivationTracker.h"

namespace tovren {

void ActivationTracker::didHide(const std::string& bundleID) {
    awaitingReactivation_.insert(bundleID);
}

bool ActivationTracker::didReactivateAfterHide(const std::string& bundleID, double at) {
    if (awaitingReactivation_.erase(bundleID) == 0) return false;
    std::vector<double> recent;
    if (auto found = hiddenAt_.find(bundleID); found != hiddenAt_.end()) {
        for (double stamp : found->second) {
            // Returns at 0, 4 and 9 make the third true; at 0, 4 and 11 the first has expired and
            // two remain.
            if (at - stamp <= 10) recent.push_back(stamp);
        }
    }
    recent.push_back(at);
    bool repeated = recent.size() >= 3;
    hiddenAt_[bundleID] = std::move(recent);
    return repeated;
}

void ActivationTracker::reset(const std::string& bundleID) {
    hiddenAt_.erase(bundleID);
    awaitingReactivation_.erase(bundleID);
}

}  // namespace tovren

/*
 * Routes opened partner links to the bridge, or holds them as URL text until `attach` supplies
 * one.
 */
#include "partners/core/PartnerLaunchRouter.h"

#include <algorithm>

#include "partners/core/PartnerBridge.h"
#include "partners/core/PartnerDeepLink.h"

namespace tovren {

bool PartnerLaunchRouter::open(const std::vector<std::string>& urls, bool ownsServer) {
    bool delivered = false;
    for (const auto& url : urls) {
        if (!PartnerDeepLink::parse(url)) continue;
        // The weak reference may have expired; links then wait again for the next `attach`.
        const auto bridge = ownsServer ? bridge_.lock() : nullptr;
        if (bridge) {
            if (bridge->enqueue(url)) delivered = true;
        } else if (std::find(waiting_.begin(), waiting_.end(), url) == waiting_.end()) {
            waiting_.push_back(url);
        }
    }
    return delivered;
}

void PartnerLaunchRouter::attach(const std::shared_ptr<PartnerBridge>& bridge, bool ownsServer) {
    if (!ownsServer || !bridge) return;
    bridge_ = bridge;
    // The bridge drops links it already has pending, so handing over a repeated one adds nothing.
    for (const auto& url : waiting_) {
        if (const auto link = PartnerDeepLink::parse(url)) bridge->enqueue(*link);
    }
    waiting_.clear();
}

}  // namespace tovren

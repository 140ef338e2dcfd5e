#pragma once
// Partner links that arrive before the partner bridge exists, or in a copy
// that does not own the local server (which never has a bridge), wait here
// in memory; once the bridge is attached they go to it, and later links go
// straight to it. Links still waiting at quit are lost. Main thread only.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tovren {

class PartnerBridge;

class PartnerLaunchRouter {
public:
    // Every opened URL; other URLs than partner links are skipped. True when
    // at least one link went to the bridge now.
    bool open(const std::vector<std::string>& urls, bool ownsServer);
    // Only a copy that owns the server keeps the bridge (weakly) and hands it
    // the waiting links, oldest first.
    void attach(const std::shared_ptr<PartnerBridge>& bridge, bool ownsServer);

    std::size_t waitingCount() const { return waiting_.size(); }
    const std::vector<std::string>& waiting() const { return waiting_; }

private:
    std::vector<std::string> waiting_;
    std::weak_ptr<PartnerBridge> bridge_;
};

}  // namespace tovren

#pragma once
// Where opened URLs go that may be partner links. The partner launch router
// decides which URLs are partner links and hands them to the partner page
// bridge, or keeps them waiting until this copy owns the local server.
#include <cstddef>
#include <string>
#include <vector>

namespace tovren {

class PartnerLinkRouting {
public:
    virtual ~PartnerLinkRouting() = default;
    // Takes every opened URL; answers whether a partner link reached a page
    // bridge now. Other URLs are ignored.
    virtual bool open(const std::vector<std::string>& urls, bool ownsServer) = 0;
    // Partner links still waiting for a bridge.
    virtual std::size_t waitingCount() const = 0;
};

// A build without the partner subsystem: no URL is a partner link.
class NoPartnerLinks final : public PartnerLinkRouting {
public:
    bool open(const std::vector<std::string>&, bool) override { return false; }
    std::size_t waitingCount() const override { return 0; }
};

}  // namespace tovren

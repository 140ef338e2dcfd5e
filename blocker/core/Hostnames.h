#pragma once
// Host names of "site:" items: the one place where hosts are normalised,
// refused and matched.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "blocker/core/BlockList.h"

namespace tovren {

class PublicSuffixes;

struct Hostnames {
    // What a person typed, or a tab's address, as a bare lower-case host
    // without a final dot and without a leading "www." (unless the rest is a
    // public suffix). nullopt when there is no ASCII host in it.
    static std::optional<std::string> normalize(std::string_view text);
    static std::optional<std::string> normalize(std::string_view text,
                                                const PublicSuffixes& suffixes);

    // True for hosts that may never be blocked: local names, IPv4 literals,
    // malformed names and bare public suffixes.
    static bool isRefused(std::string_view host);
    static bool isRefused(std::string_view host, const PublicSuffixes& suffixes);

    // The host is the item host or a subdomain of it.
    static bool matches(std::string_view host, std::string_view itemHost);

    // Whether some "site:" item without a pass matches the normalised host.
    static bool blocked(std::string_view hostOrUrl, const std::vector<BlockItem>& items,
                        const std::set<std::string>& passed);
};

}  // namespace tovren

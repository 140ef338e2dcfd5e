/*
 * Turns typed text or a tab's address into a bare host, judges whether a host may be put on the
 * block list, and tests hosts against the stored "site:" items. The question "is this address
 * blocked" goes through normalize first and then compares the result with each item's host.
 * isRefused expects a host already in normalised form and turns down upper case or a final dot
 * instead of repairing them. Both normalising and refusing consult the public suffix list, by
 * default the process-wide one, which the first such call loads.
 */
#include "blocker/core/Hostnames.h"

#include <arpa/inet.h>

#include <algorithm>

#include "blocker/core/BlockerText.h"
#include "blocker/core/PublicSuffixes.h"
#include "support/Ascii.h"
#include "support/Text.h"
#include "support/Url.h"
#include "support/Utf16.h"

namespace tovren {

namespace {

constexpr std::string_view siteItemPrefix = "site:";

// Takes one dot-free piece of a host. Upper case fails here too, so the host has to be lower-cased
// beforehand.
bool isGoodLabel(std::string_view label) {
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
        bool ok = ascii::isLower(c) || ascii::isDigit(c) || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool isIPv4Literal(const std::string& host) {
    in_addr address{};
    // inet_pton wants a NUL-terminated string, hence the std::string parameter. It accepts only
    // four decimal parts, so "1.2.3" is not caught here.
    return inet_pton(AF_INET, host.c_str(), &address) == 1;
}

}  // namespace

std::optional<std::string> Hostnames::normalize(std::string_view text) {
    return normalize(text, PublicSuffixes::shared());
}

std::optional<std::string> Hostnames::normalize(std::string_view input,
                                                const PublicSuffixes& suffixes) {
    std::string text = text::trimWhitespaceAndLineBreaks(input);
    if (text.empty() || text::utf16Length(text) > 2048) return std::nullopt;
    // Without a scheme "example.com/a" would have no authority to split off. The added scheme
    // serves the parser only and is not part of the result.
    if (text.find("://") == std::string::npos) text = "https://" + text;
    // An empty port ("example.com:") is allowed in a URL and names the
    // scheme's default port: the host is the same.
    const std::size_t authority = text.find("://") + 3;
    const std::size_t authorityEnd = std::min(text.find_first_of("/?#", authority), text.size());
    if (authorityEnd > authority && text[authorityEnd - 1] == ':') text.erase(authorityEnd - 1, 1);

    auto parts = splitUrl(text);
    if (!parts || !parts->hasAuthority || parts->host.empty()) return std::nullopt;
    // Decoding follows the split, so an encoded "/" cannot move the end of the host. The ASCII
    // test below has to see the decoded bytes.
    auto decoded = percentDecode(parts->host);
    if (!decoded) return std::nullopt;

    std::string host = ascii::lowercased(*decoded);
    if (!host.empty() && host.back() == '.') host.pop_back();
    if (host.empty() || !ascii::isAscii(host)) return std::nullopt;

    if (host.starts_with("www.")) {
        std::string rest = host.substr(4);
        if (!rest.empty() && !suffixes.isPublicSuffix(rest)) return rest;
    }
    return host;
}

bool Hostnames::isRefused(std::string_view host) {
    return isRefused(host, PublicSuffixes::shared());
}

bool Hostnames::isRefused(std::string_view host, const PublicSuffixes& suffixes) {
    if (host.empty()) return true;
    if (host.size() > 253) return true;
    if (ascii::lowercased(host) != host) return true;
    if (!ascii::isAscii(host)) return true;
    for (char c : {':', '@', '/', '?'}) {
        if (host.find(c) != std::string_view::npos) return true;
    }
    if (host == "localhost") return true;
    if (host.ends_with(".local")) return true;
    if (isIPv4Literal(std::string(host))) return true;

    std::size_t at = 0;
    while (true) {
        std::size_t dot = host.find('.', at);
        std::string_view label =
            host.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
        // Two dots in a row or a final dot produce an empty label, which is refused here.
        if (!isGoodLabel(label)) return true;
        if (dot == std::string_view::npos) break;
        at = dot + 1;
    }
    return suffixes.isPublicSuffix(host);
}

bool Hostnames::matches(std::string_view host, std::string_view itemHost) {
    if (host == itemHost) return true;
    // The longer-than test comes first because it keeps the index from wrapping below zero. For
    // "notexample.com" and "example.com" the character at 14 - 11 - 1 = 2 is "t", so there is no
    // match; for "m.example.com" it is the dot at 1.
    return host.size() > itemHost.size() && host.ends_with(itemHost) &&
           host[host.size() - itemHost.size() - 1] == '.';
}

bool Hostnames::blocked(std::string_view hostOrUrl, const std::vector<BlockItem>& items,
                        const std::set<std::string>& passed) {
    auto host = normalize(hostOrUrl);
    // Text that yields no host counts as not blocked.
    if (!host) return false;
    for (const auto& item : items) {
        if (!item.id.starts_with(siteItemPrefix)) continue;
        // A pass lifts just its own item: with "site:example.com" passed, a separate
        // "site:m.example.com" still blocks that subdomain.
        if (passed.count(item.id) > 0) continue;
        if (matches(*host, std::string_view(item.id).substr(siteItemPrefix.size()))) return true;
    }
    return false;
}

}  // namespace tovren

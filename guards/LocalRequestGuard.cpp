#include "guards/LocalRequestGuard.h"

#include <string>

#include "support/Crypto.h"
#include "support/Text.h"

namespace tovren {
namespace {

std::string asciiLower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::string expectedHost(unsigned short port) { return "127.0.0.1:" + std::to_string(port); }

std::string expectedOrigin(unsigned short port) {
    return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace

bool LocalRequestGuard::hostAllowed(std::optional<std::string_view> host, unsigned short port) {
    if (!host) return false;
    const std::string value = asciiLower(text::trimSpacesAndTabs(*host));
    const std::string p = std::to_string(port);
    return value == "127.0.0.1:" + p || value == "localhost:" + p;
}

bool LocalRequestGuard::originAllowed(std::optional<std::string_view> origin, unsigned short port) {
    if (!origin) return true;
    const std::string value = text::trimSpacesAndTabs(*origin);
    if (value.empty()) return true;
    // Compared as written: an upper-case scheme or host is another origin.
    return value == expectedOrigin(port) || value == "http://localhost:" + std::to_string(port);
}

bool LocalRequestGuard::pageSecretAllowed(std::optional<std::string_view> host,
                                          std::optional<std::string_view> origin,
                                          std::optional<std::string_view> fetchSite,
                                          std::optional<std::string_view> supplied,
                                          std::string_view expected, unsigned short port) {
    if (!host || asciiLower(text::trimSpacesAndTabs(*host)) != expectedHost(port)) return false;
    if (origin && *origin != expectedOrigin(port)) return false;
    if (fetchSite && *fetchSite != "same-origin") return false;
    if (!supplied) return false;
    // Neither text may be empty: a missing page secret must never match.
    if (expected.empty() || supplied->size() != expected.size()) return false;
    return constantTimeEqual(*supplied, expected);
}

}  // namespace tovren

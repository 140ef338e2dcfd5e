/*
 * Accepts a partner link only in its one exact spelling, so equal links compare equal as kind and
 * code. The URL is split first, then the host selects the expected prefix and length, and the path
 * is checked against them.
 */
#include "partners/core/PartnerDeepLink.h"

#include "support/Url.h"

namespace tovren {

std::optional<PartnerDeepLink> PartnerDeepLink::parse(std::string_view url) {
    const auto parts = splitUrl(url);
    // Comparing the scheme as written refuses other letter cases, such as `Tovren`.
    if (!parts || parts->schemeAsWritten != "tovren" || !parts->hasAuthority) return std::nullopt;
    if (parts->user || parts->password || parts->port || parts->query || parts->fragment)
        return std::nullopt;

    Kind kind;
    std::string_view prefix;
    std::size_t length = 0;
    if (parts->hostAsWritten == "s") {
        kind = Kind::session;
        prefix = "s_";
        // Total length with the prefix: 2 + 16 characters here, 2 + 8 for the personal kind.
        length = 18;
    } else if (parts->hostAsWritten == "i") {
        kind = Kind::personal;
        prefix = "p_";
        length = 10;
    } else {
        return std::nullopt;
    }

    // The code is taken as written: an escape, even of an allowed character,
    // makes the link ambiguous and it is refused.
    const std::string& path = parts->path;
    if (path.find('%') != std::string::npos) return std::nullopt;
    if (path.empty() || path.front() != '/') return std::nullopt;
    const std::string code = path.substr(1);
    if (code.find('/') != std::string::npos) return std::nullopt;
    if (code.size() != length || !code.starts_with(prefix)) return std::nullopt;
    // Starts after the prefix, whose lower-case letter and underscore are not in the alphabet.
    for (std::size_t i = prefix.size(); i < code.size(); ++i) {
        if (alphabet.find(code[i]) == std::string_view::npos) return std::nullopt;
    }
    return PartnerDeepLink{kind, code};
}

std::string_view PartnerDeepLink::rawValue(Kind kind) {
    return kind == Kind::session ? "session" : "personal";
}

std::optional<PartnerDeepLink::Kind> PartnerDeepLink::kindFromRawValue(std::string_view raw) {
    if (raw == "session") return Kind::session;
    if (raw == "personal") return Kind::personal;
    return std::nullopt;
}

}  // namespace tovren

/*
 * Works by elimination: raw-text limits first, then the parts of the split URL, then the token's
 * characters, and the first mismatch ends in nullopt. The length and character rules apply to the
 * token without its optional prefix, while the result keeps the token whole.
 */
#include "shell/TrelmarReturnLink.h"

#include "support/Ascii.h"
#include "support/Url.h"

namespace tovren {
namespace {

constexpr std::size_t kMaxURLBytes = 200;
constexpr std::size_t kMaxBodyCharacters = 64;

bool allowed(char c) { return ascii::isAlphanumeric(c) || c == '_' || c == '-'; }

// The authority exactly as written: between "//" and the next "/", "?" or
// "#". The URL splitter lower-cases the host, and the host must match with
// its case.
std::optional<std::string_view> rawAuthority(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || url.substr(colon + 1, 2) != "//") return std::nullopt;
    const std::string_view rest = url.substr(colon + 3);
    return rest.substr(0, rest.find_first_of("/?#"));
}

}  // namespace

std::optional<TrelmarReturnLink> TrelmarReturnLink::parse(std::string_view url) {
    if (url.size() > kMaxURLBytes) return std::nullopt;
    if (url.find('#') != std::string_view::npos) return std::nullopt;
    const auto parts = splitUrl(url);
    if (!parts || parts->scheme != "tovren" || !parts->hasAuthority) return std::nullopt;
    if (parts->user || parts->password || parts->port || parts->fragment) return std::nullopt;
    if (rawAuthority(url) != "trelmar") return std::nullopt;
    if (!parts->path.empty() && parts->path != "/") return std::nullopt;
    if (!parts->query || !parts->query->starts_with("link=")) return std::nullopt;
    // The token runs to the end of the query: "link=abc&x=1" gives "abc&x=1", which the character
    // check below refuses at "&".
    const std::string token = parts->query->substr(5);
    std::string_view body = token;
    // One prefix is removed at most, and "book_" alone leaves an empty body, which is refused.
    if (body.starts_with("book_")) body.remove_prefix(5);
    if (body.empty() || body.size() > kMaxBodyCharacters) return std::nullopt;
    for (const char c : body) {
        if (!allowed(c)) return std::nullopt;
    }
    return TrelmarReturnLink{token};
}

}  // namespace tovren

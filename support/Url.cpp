/*
 * Splits absolute URLs into components and converts text to and from percent escapes. splitUrl
 * works inward: it takes the scheme up to the first colon, cuts off the fragment and then the
 * query, and hands any authority to splitAuthority, which fills in user, password, host and port.
 * What is left becomes the path. Components are copied out still escaped, so a caller who wants
 * plain text passes each one to percentDecode afterwards. Malformed input gives nullopt, and no
 * state is kept between calls.
 */
#include "support/Url.h"

#include <cstdint>

#include "support/Ascii.h"
#include "support/Text.h"

namespace tovren {

namespace {

using ascii::isAlpha;
using ascii::isDigit;

// Spaces, C0 controls and DEL never appear in a URL.
bool hasForbiddenByte(std::string_view text) {
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        // Compared as unsigned, bytes from 0x80 up pass; as a signed char they would be negative
        // and count as controls.
        if (byte <= 0x20 || byte == 0x7f) return true;
    }
    return false;
}

std::optional<unsigned short> parsePort(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (!isDigit(c)) return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after each digit keeps the value at 65535 or less before the next
        // multiplication, so a long run of digits cannot overflow. Leading zeros are accepted:
        // "0080" gives 80.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<unsigned short>(value);
}

using ascii::hexValue;

// Splits "[user[:password]@]host[:port]" into `parts`; false when malformed.
bool splitAuthority(std::string_view authority, UrlParts& parts) {
    // The last "@" ends the user information, as browsers read it, so the
    // host reported is the one a connection would go to.
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view userInfo = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        // The first colon divides, so a password may hold more of them: "a:b:c" gives user "a" and
        // password "b:c". "a:" gives an empty password, "a" none.
        auto colon = userInfo.find(':');
        if (colon == std::string_view::npos) {
            parts.user = std::string(userInfo);
        } else {
            parts.user = std::string(userInfo.substr(0, colon));
            parts.password = std::string(userInfo.substr(colon + 1));
        }
    }

    std::string_view host;
    std::string_view rest;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(0, close + 1);
        rest = authority.substr(close + 1);
        // Only a port may follow the bracket: "[::1]:80" leaves ":80", while "[::1]x" is refused.
        if (!rest.empty() && rest.front() != ':') return false;
    } else {
        auto colon = authority.find(':');
        host = authority.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
    }
    if (host.empty()) return false;
    parts.host = ascii::lowercased(host);
    parts.hostAsWritten = std::string(host);
    if (!rest.empty()) {
        // "host:" arrives here as empty text and is refused, as is a second colon in "a:1:2".
        auto port = parsePort(rest.substr(1));
        if (!port) return false;
        parts.port = port;
    }
    return true;
}

}  // namespace

std::optional<UrlParts> splitUrl(std::string_view text) {
    if (text.empty() || hasForbiddenByte(text)) return std::nullopt;

    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view scheme = text.substr(0, colon);
    if (!isAlpha(scheme.front())) return std::nullopt;
    for (char c : scheme) {
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }

    UrlParts parts;
    parts.scheme = ascii::lowercased(scheme);
    parts.schemeAsWritten = std::string(scheme);
    std::string_view rest = text.substr(colon + 1);

    // The fragment starts at the first "#", the query at the first "?" before it.
    auto hash = rest.find('#');
    // The fragment has to go first, or a "?" inside it would be taken for a query: "x:a#b?c" has
    // the fragment "b?c" and no query.
    if (hash != std::string_view::npos) {
        parts.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    auto question = rest.find('?');
    if (question != std::string_view::npos) {
        parts.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }

    if (rest.substr(0, 2) == "//") {
        parts.hasAuthority = true;
        rest.remove_prefix(2);
        auto slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        if (!splitAuthority(authority, parts)) return std::nullopt;
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }
    parts.path = std::string(rest);
    return parts;
}

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (text.size() - i < 3) return std::nullopt;
        int high = hexValue(text[i + 1]);
        int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    // Checked on the whole result, because one character can span several escapes: "%C3%A9" is
    // valid only once both bytes are joined.
    if (!text::isValidUtf8(out)) return std::nullopt;
    return out;
}

std::string percentEncode(std::string_view text, std::string_view alsoAllowed) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        bool unreserved = isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
        // "%" is not unreserved, so text that is already encoded gets escaped again: "%41" becomes
        // "%2541" unless `alsoAllowed` holds "%".
        if (unreserved || alsoAllowed.find(c) != std::string_view::npos) {
            out.push_back(c);
        } else {
            auto byte = static_cast<unsigned char>(c);
            out.push_back('%');
            out.push_back(digits[byte >> 4]);
            out.push_back(digits[byte & 0x0f]);
        }
    }
    return out;
}

}  // namespace tovren

#pragma once
// Splitting URLs into their components and percent-encoding.
#include <optional>
#include <string>
#include <string_view>

namespace tovren {

// The components of an absolute URL "scheme://[user[:password]@]host[:port]
// [/path][?query][#fragment]" or of a URL without authority ("mailto:x").
// Components keep their percent escapes; presence is reported separately from
// emptiness (an empty query "x?" is present and empty).
struct UrlParts {
    std::string scheme;  // lower-cased
    std::string schemeAsWritten;
    bool hasAuthority = false;  // "//" followed the scheme
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::string host;                     // lower-cased; IPv6 keeps its brackets
    std::string hostAsWritten;            // the same, in its original case
    std::optional<unsigned short> port;   // only when written
    std::string path;                     // may be empty
    std::optional<std::string> query;     // without "?"
    std::optional<std::string> fragment;  // without "#"
};

// nullopt when the text is not a URL: no scheme, a scheme with characters
// other than letters, digits, "+", "-", "." (first a letter), a port that is
// not a decimal number up to 65535, spaces or control characters anywhere, or
// an authority-form URL without a host.
std::optional<UrlParts> splitUrl(std::string_view text);

// Decodes every "%XX" escape. nullopt when an escape is malformed ("%", "%4",
// "%zz") or the result is not valid UTF-8. "+" is left as it is.
std::optional<std::string> percentDecode(std::string_view text);

// Escapes every byte outside the unreserved set (ALPHA DIGIT "-" "." "_" "~")
// and outside `alsoAllowed` as "%XX" with upper-case digits.
std::string percentEncode(std::string_view text, std::string_view alsoAllowed = "");

}  // namespace tovren

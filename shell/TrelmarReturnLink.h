#pragma once
// The return link of the Trelmar meeting-link feature:
// "tovren://trelmar?link=" followed by a token of 1 to 64 URL-safe base64
// characters, optionally prefixed "book_", the whole URL at most 200 bytes.
// The page takes it over through its Trelmar hook.
#include <optional>
#include <string>
#include <string_view>

namespace tovren {

struct TrelmarReturnLink {
    // The token exactly as it follows "link=", a leading "book_" included.
    std::string link;

    // nullopt for anything that is not exactly such a link.
    static std::optional<TrelmarReturnLink> parse(std::string_view url);
    // The form the page receives.
    std::string pageURL() const { return "tovren://trelmar?link=" + link; }

    bool operator==(const TrelmarReturnLink&) const = default;
};

}  // namespace tovren

/*
 * Admits a meeting-link request by its path, the ownership of the port and the page secret, in
 * that order. For the crossing to the daemon it strips the headers that concern only the page
 * door, and from the answer it takes back just the two version headers that hold integers.
 */
#include "guards/TrelmarDoor.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "guards/PageDoor.h"
#include "support/Ascii.h"
#include "support/HttpClient.h"

namespace tovren {
namespace {

// An optional sign, then digits only, within the signed 64-bit range.
bool isInteger(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), ascii::isDigit)) return false;
    // std::from_chars reads a minus but no plus, so "+7" is passed as "7". The digit test has
    // already refused "+-7", and 9223372036854775808 fails here as out of range.
    std::string_view number = text[0] == '+' ? text.substr(1) : text;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    return error == std::errc() && end == number.data() + number.size();
}

}  // namespace

bool TrelmarDoor::allows(std::string_view path, bool ownsPort,
                         std::optional<std::string_view> providedSecret,
                         std::string_view pageSecret) {
    // The slash in the prefix keeps a neighbour such as "/api/trelmarx" out.
    if (path != "/api/trelmar" && !path.starts_with("/api/trelmar/")) return false;
    if (!ownsPort) return false;
    return secretsEqual(providedSecret, pageSecret);
}

HttpRequest TrelmarDoor::forwardedRequest(HttpRequest request,
                                          const std::optional<std::string>& contentType) {
    auto drop = [&](std::string_view name) {
        std::erase_if(request.headers, [&](const auto& header) {
            return ascii::equalsIgnoringCase(header.first, name);
        });
    };
    if (contentType) {
        // Removing every spelling first leaves exactly one content type; when none is given, the
        // request's own stays.
        drop("content-type");
        request.headers.emplace_back("content-type", *contentType);
    }
    drop("origin");
    drop("x-tovren-page-secret");
    drop("x-tovren-sidecar");
    return request;
}

std::vector<std::pair<std::string, std::string>> TrelmarDoor::versionHeaders(
    const HttpResponse& response) {
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& [lowerName, name] :
         {std::pair<std::string, std::string>{"x-tovren-trelmar-gen", "X-Tovren-Trelmar-Gen"},
          std::pair<std::string, std::string>{"x-tovren-trelmar-rev", "X-Tovren-Trelmar-Rev"}}) {
        const auto header = response.headers.find(lowerName);
        if (header == response.headers.end() || !isInteger(header->second)) continue;
        found.emplace_back(name, header->second);
    }
    return found;
}

}  // namespace tovren

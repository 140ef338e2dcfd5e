/*
 * Looks a header up by exact key; the view returned points into the map and lasts only while that
 * entry does.
 */
#include "support/HttpHeaders.h"

namespace tovren {

std::optional<std::string_view> headerValue(const std::map<std::string, std::string>& headers,
                                            std::string_view lowerCaseName) {
    const auto found = headers.find(std::string(lowerCaseName));
    if (found == headers.end()) return std::nullopt;
    return std::string_view(found->second);
}

}  // namespace tovren

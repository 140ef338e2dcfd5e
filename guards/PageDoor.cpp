/*
 * Refuses a request at the first failing check of host, then origin and site, and leaves the final
 * answer to the secret comparison.
 */
#include "guards/PageDoor.h"

#include <string>

#include "support/Ascii.h"
#include "support/Crypto.h"
#include "support/Text.h"

namespace tovren {

bool secretsEqual(std::optional<std::string_view> supplied, std::string_view expected) {
    // An unset expected secret must refuse here, or an empty supplied one could compare as equal
    // to it.
    if (!supplied || supplied->empty() || expected.empty()) return false;
    return constantTimeEqual(*supplied, expected);
}

bool pageDoorOpen(const PageDoorRequest& request, std::string_view expectedSecret,
                  unsigned short port, const PageDoorRules& rules) {
    const std::string p = std::to_string(port);
    switch (rules.host) {
        case PageDoorRules::Host::exact:
            if (!request.host || *request.host != "127.0.0.1:" + p) return false;
            break;
        case PageDoorRules::Host::trimmedAnyCase:
            if (!request.host ||
                ascii::lowercased(text::trimSpacesAndTabs(*request.host)) != "127.0.0.1:" + p)
                return false;
            break;
        case PageDoorRules::Host::unchecked:
            break;
    }
    if (rules.checkOriginAndSite) {
        // Decides whether a header is compared at all: an empty Origin is skipped when
        // blankMeansAbsent is set, and otherwise compared and refused.
        auto sent = [&](const std::optional<std::string_view>& value) {
            return value && !(rules.blankMeansAbsent && value->empty());
        };
        if (sent(request.origin) && *request.origin != "http://127.0.0.1:" + p) return false;
        if (sent(request.fetchSite) && *request.fetchSite != "same-origin") return false;
    }
    return secretsEqual(request.secret, expectedSecret);
}

}  // namespace tovren

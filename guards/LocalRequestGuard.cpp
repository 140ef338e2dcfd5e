/*
 * Judges a request by its header texts and the server's port, keeping nothing between calls. The
 * Host and Origin checks are complete here, while the page-secret check hands its texts to the
 * shared page door and does not call the other two.
 */
#include "guards/LocalRequestGuard.h"

#include <string>

#include "guards/PageDoor.h"
#include "support/Ascii.h"
#include "support/Text.h"

namespace tovren {
namespace {

std::string expectedOrigin(unsigned short port) {
    return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace

bool LocalRequestGuard::hostAllowed(std::optional<std::string_view> host, unsigned short port) {
    if (!host) return false;
    // For port 8080, " LOCALHOST:8080" passes after trimming and lower-casing; "localhost" without
    // a port does not.
    const std::string value = ascii::lowercased(text::trimSpacesAndTabs(*host));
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
    // The four texts share one type and go in by position, so a swapped pair would still compile.
    return pageDoorOpen({host, origin, fetchSite, supplied}, expected, port,
                        {.host = PageDoorRules::Host::trimmedAnyCase});
}

}  // namespace tovren

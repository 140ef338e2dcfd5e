/*
 * Settles ownership and port first, then leaves the headers and the secret to the page door that
 * LocalRequestGuard also uses.
 */
#include "guards/MailRequestGuard.h"

#include "guards/PageDoor.h"

namespace tovren {

bool MailRequestGuard::allows(bool owned, unsigned short port, std::optional<std::string_view> host,
                              std::optional<std::string_view> origin,
                              std::optional<std::string_view> fetchSite,
                              std::optional<std::string_view> pageSecret,
                              std::string_view expectedSecret, unsigned short installedPort) {
    // A copy that owns its server on another port stops here, before any header counts.
    if (!owned || port != installedPort) return false;
    return pageDoorOpen({host, origin, fetchSite, pageSecret}, expectedSecret, port,
                        {.blankMeansAbsent = true});
}

}  // namespace tovren

#include "guards/MailRequestGuard.h"

#include <string>

#include "guards/RayPageGuard.h"

namespace tovren {

bool MailRequestGuard::allows(bool owned, unsigned short port, std::optional<std::string_view> host,
                              std::optional<std::string_view> origin,
                              std::optional<std::string_view> fetchSite,
                              std::optional<std::string_view> pageSecret,
                              std::string_view expectedSecret, unsigned short installedPort) {
    if (!owned || port != installedPort) return false;
    const std::string p = std::to_string(port);
    if (!host || *host != "127.0.0.1:" + p) return false;
    if (expectedSecret.empty() || !RayPageGuard::equal(pageSecret.value_or(""), expectedSecret)) {
        return false;
    }
    if (origin && !origin->empty() && *origin != "http://127.0.0.1:" + p) return false;
    if (fetchSite && !fetchSite->empty() && *fetchSite != "same-origin") return false;
    return true;
}

}  // namespace tovren

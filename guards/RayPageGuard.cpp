#include "guards/RayPageGuard.h"

#include "guards/PageDoor.h"
#include "support/HttpHeaders.h"

namespace tovren {

bool RayPageGuard::allowed(ServerOwnership ownership, std::string_view method,
                           std::string_view path, const std::map<std::string, std::string>& headers,
                           std::string_view secret, unsigned short port) {
    if (ownership != ServerOwnership::own) return false;
    // A consent to a turn is the person's own answer; the page may not give it.
    if (path.ends_with("/consent") && path.find("/turns/") != std::string_view::npos) return false;
    if (method != "GET" && method != "POST" && method != "PUT" && method != "PATCH" &&
        method != "DELETE") {
        return false;
    }
    return pageDoorOpen(
        {headerValue(headers, "host"), headerValue(headers, "origin"),
         headerValue(headers, "sec-fetch-site"), headerValue(headers, "x-tovren-page")},
        secret, port, {});
}

}  // namespace tovren

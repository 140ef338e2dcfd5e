#include "guards/RayPageGuard.h"

#include "support/Crypto.h"

namespace tovren {

bool RayPageGuard::allowed(ServerOwnership ownership, std::string_view method,
                           std::string_view path, const std::map<std::string, std::string>& headers,
                           std::string_view secret, unsigned short port) {
    if (ownership != ServerOwnership::own || secret.empty()) return false;
    const std::string p = std::to_string(port);
    const auto host = headers.find("host");
    if (host == headers.end() || host->second != "127.0.0.1:" + p) return false;
    if (const auto origin = headers.find("origin");
        origin != headers.end() && origin->second != "http://127.0.0.1:" + p) {
        return false;
    }
    if (const auto site = headers.find("sec-fetch-site");
        site != headers.end() && site->second != "same-origin") {
        return false;
    }
    // A consent to a turn is the person's own answer; the page may not give it.
    if (path.ends_with("/consent") && path.find("/turns/") != std::string_view::npos) return false;
    if (method != "GET" && method != "POST" && method != "PUT" && method != "PATCH" &&
        method != "DELETE") {
        return false;
    }
    const auto supplied = headers.find("x-tovren-page");
    return equal(
        supplied == headers.end() ? std::string_view{} : std::string_view{supplied->second},
        secret);
}

bool RayPageGuard::equal(std::string_view a, std::string_view b) { return constantTimeEqual(a, b); }

}  // namespace tovren

#pragma once
// The door of the meeting-link routes, and how a meeting-link request and
// its answer cross to and from the agent daemon.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovren {

struct HttpRequest;
struct HttpResponse;

class TrelmarDoor {
public:
    static bool allows(std::string_view path, bool ownsPort,
                       std::optional<std::string_view> providedSecret, std::string_view pageSecret);

    // The request to send: the content type set when one is given, and
    // "origin", "x-tovren-page-secret" and "x-tovren-sidecar" removed.
    static HttpRequest forwardedRequest(HttpRequest request,
                                        const std::optional<std::string>& contentType);

    // "X-Tovren-Trelmar-Gen" and "X-Tovren-Trelmar-Rev" of the daemon's answer,
    // each only when its whole value is a signed 64-bit decimal integer.
    static std::vector<std::pair<std::string, std::string>> versionHeaders(
        const HttpResponse& response);
};

}  // namespace tovren

#pragma once
// The response writers every route answers through. Each writes one complete
// answer ("Connection: close") and closes the connection.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/Json.h"

namespace tovren {

class LocalConnection;

struct SendOptions {
    std::optional<std::string> contentType;
    // The length to state instead of the body's (HEAD answers).
    std::optional<std::size_t> declaredLength;
    bool nosniff = false;
    bool noStore = false;
    bool immutable = false;
    // Written unchanged after Content-Length; a value that is empty or holds a
    // CR or LF is left out.
    std::vector<std::pair<std::string, std::string>> extraHeaders;
};

class LocalResponse {
public:
    static constexpr std::string_view jsonType = "application/json; charset=utf-8";
    static constexpr std::string_view contentSecurityLine =
        "Content-Security-Policy: script-src 'self'; object-src 'none'; base-uri 'self'";
    static constexpr std::string_view cacheNoStore = "no-store";
    static constexpr std::string_view cacheNoCache = "no-cache";
    static constexpr std::string_view cacheImmutable = "public, max-age=31536000, immutable";

    // The reason phrase of a status; "Error" for any status not in the table.
    static std::string_view reason(int status);

    // The head of an answer, up to and including its empty line.
    static std::string head(int status, std::size_t contentLength, const SendOptions& options);

    static void send(LocalConnection& connection, int status,
                     std::shared_ptr<const std::string> body, const SendOptions& options);
    static void send(LocalConnection& connection, int status, std::string body,
                     const SendOptions& options);
    // Compact JSON with sorted keys; "{}" when the value cannot be written.
    static void sendJSON(LocalConnection& connection, int status, const Json& value,
                         bool noStore = false);
    // A JSON answer, or, without a value, an answer with no body and no type.
    static void respond(LocalConnection& connection, int status, const std::optional<Json>& body);
    // {"error": text}.
    static void sendError(LocalConnection& connection, int status, std::string_view error,
                          bool noStore = false);
};

}  // namespace tovren

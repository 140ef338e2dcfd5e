/*
 * Turns a status, a body and a set of options into one complete HTTP/1.1 answer and hands it to
 * the connection in a single write. Callers enter through the JSON helpers or either send
 * overload; all of them end in head(), which alone decides the header lines and their order. The
 * two overloads differ in how the body travels: a shared body is passed on beside the head, a
 * plain string is appended to it. No state is kept between calls.
 */
#include "server/http/LocalResponse.h"

#include <nlohmann/json.hpp>

#include "server/http/LocalConnection.h"

namespace tovren {

std::string_view LocalResponse::reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 409:
            return "Conflict";
        case 413:
            return "Payload Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            return "Error";
    }
}

std::string LocalResponse::head(int status, std::size_t contentLength, const SendOptions& options) {
    std::string out;
    out.reserve(256);
    out += "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    out += reason(status);
    out += "\r\n";
    if (options.contentType) {
        out += "Content-Type: ";
        out += *options.contentType;
        out += "\r\n";
        // A prefix test, so "text/html; charset=utf-8" gets the policy line too; the comparison is
        // case-sensitive.
        if (options.contentType->starts_with("text/html")) {
            out += contentSecurityLine;
            out += "\r\n";
        }
    }
    if (options.nosniff) out += "X-Content-Type-Options: nosniff\r\n";
    out += "Content-Length: ";
    // With declaredLength 1200 and an empty body the head still says 1200, as a HEAD answer needs.
    out += std::to_string(options.declaredLength.value_or(contentLength));
    out += "\r\n";
    for (const auto& [name, value] : options.extraHeaders) {
        // A value that could break the head into another header is dropped.
        if (value.empty() || value.find_first_of("\r\n") != std::string::npos) continue;
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    out += "Cache-Control: ";
    // noStore outranks immutable: with both set the answer says "no-store", with neither it says
    // "no-cache".
    out += options.noStore ? cacheNoStore : options.immutable ? cacheImmutable : cacheNoCache;
    out += "\r\nConnection: close\r\n\r\n";
    return out;
}

void LocalResponse::send(LocalConnection& connection, int status,
                         std::shared_ptr<const std::string> body, const SendOptions& options) {
    // Taken before the body pointer is moved away below; a null body counts as length 0.
    const std::size_t length = body ? body->size() : 0;
    connection.write(head(status, length, options), std::move(body));
}

void LocalResponse::send(LocalConnection& connection, int status, std::string body,
                         const SendOptions& options) {
    std::string out = head(status, body.size(), options);
    out += body;  // small bodies go out with their head in one buffer
    connection.write(std::move(out), nullptr);
}

void LocalResponse::sendJSON(LocalConnection& connection, int status, const Json& value,
                             bool noStore) {
    SendOptions options;
    options.contentType = std::string(jsonType);
    options.noStore = noStore;
    send(connection, status, json::compact(value).value_or("{}"), options);
}

void LocalResponse::respond(LocalConnection& connection, int status,
                            const std::optional<Json>& body) {
    if (body) {
        sendJSON(connection, status, *body, false);
        return;
    }
    // The std::string() argument selects the string overload, so the head states Content-Length 0
    // and carries no Content-Type.
    send(connection, status, std::string(), SendOptions{});
}

void LocalResponse::sendError(LocalConnection& connection, int status, std::string_view error,
                              bool noStore) {
    sendJSON(connection, status, Json{{"error", error}}, noStore);
}

}  // namespace tovren

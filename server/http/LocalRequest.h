#pragma once
// One parsed HTTP/1.1 request of the loopback server, and its parser.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tovren {

struct LocalRequest {
    // Upper-cased first token of the request line.
    std::string method;
    // The request target exactly as received: not decoded, query included.
    std::string path;
    // Names trimmed and lower-cased, values trimmed; a repeated name keeps
    // the later line.
    std::map<std::string, std::string> headers;
    // Exactly Content-Length bytes.
    std::string body;

    // Limits of one request.
    static constexpr std::size_t readChunk = 65536;
    static constexpr std::size_t maxBody = 4194304;                // 4 MiB
    static constexpr std::size_t maxBuffer = maxBody + readChunk;  // 4 MiB + 64 KiB

    // The header's value trimmed of spaces and tabs; none when absent or blank.
    std::optional<std::string> header(std::string_view lowerCaseName) const;
    // The acting agent run ("x-tovren-run").
    std::optional<std::string> runId() const;
    // The mutation id of a replayable write ("x-tovren-mutation").
    std::optional<std::string> mutationId() const;
};

// What the bytes received so far amount to.
struct RequestParse {
    enum class Outcome {
        incomplete,  // the head or the announced body has not fully arrived
        request,     // a whole request
        invalid,     // the head is complete but unusable; more bytes cannot help
        tooLarge,    // the announced body is above maxBody; it is not read
    };
    Outcome outcome = Outcome::incomplete;
    LocalRequest request;  // meaningful only for Outcome::request
    // Bytes of the buffer the request took (head and body); 0 unless
    // Outcome::request.
    std::size_t consumed = 0;
};

// Parses the buffer from its start. Bytes after the announced body are
// ignored.
RequestParse parseRequest(std::string_view buffer);
// As above for a buffer that grows between calls: `scanned` holds how many
// of its first bytes are known to hold no end of head, so the search resumes
// there instead of rescanning from the start; it is updated on each call.
RequestParse parseRequest(std::string_view buffer, std::size_t& scanned);

}  // namespace tovren

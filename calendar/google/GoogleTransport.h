#pragma once
// How every request to Google leaves the process. The one real
// implementation is CurlGoogleTransport; tests substitute their own.
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tovren::google {

struct GoogleRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds timeout{20000};
};

struct GoogleResponse {
    int status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;

    std::optional<std::string> header(const std::string& lowerCaseName) const {
        auto found = headers.find(lowerCaseName);
        if (found == headers.end()) return std::nullopt;
        return found->second;
    }
};

// A transport failure that is neither "offline" nor a bad answer (a TLS
// failure, a refused URL, a shut-down client). `cancelled` marks a load that
// was cancelled rather than one that failed.
struct GoogleTransportError : std::runtime_error {
    GoogleTransportError(bool cancelled, const std::string& message)
        : std::runtime_error(message), cancelled(cancelled) {}
    bool cancelled;
};

struct GoogleTransportResult {
    std::optional<GoogleResponse> response;  // any status, 3xx included
    std::exception_ptr error;                // present exactly when response is not
};

class GoogleTransport {
public:
    virtual ~GoogleTransport() = default;
    // `completion` runs exactly once, on any thread.
    virtual void send(GoogleRequest request,
                      std::function<void(GoogleTransportResult)> completion) = 0;
};

}  // namespace tovren::google

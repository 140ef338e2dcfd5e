#pragma once
// The HTTP client: libcurl's multi interface driven by its own thread. Each
// request has its own time-out, redirect policy and body cap; the request
// target is sent exactly as given (no dot-segment removal, no re-encoding);
// the completion is posted to the queue the caller names.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/Queue.h"

namespace tovren {

struct HttpRequest {
    std::string method = "GET";
    std::string url;  // absolute; the path and query are sent as written
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds timeout{15000};  // whole exchange
    bool followRedirects = false;
    std::size_t maxRedirects = 5;
    std::size_t maxBodyBytes = 16 * 1024 * 1024;  // a larger answer fails as tooLarge
};

struct HttpResponse {
    int status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased; later wins
    std::string body;
};

struct HttpError {
    // connectionLost: the peer closed or broke the connection mid-exchange;
    // secureConnectionFailed: the TLS handshake or the certificate check failed.
    enum class Kind {
        timedOut,
        cannotConnect,
        connectionLost,
        secureConnectionFailed,
        tooLarge,
        badUrl,
        cancelled,
        other
    };
    Kind kind = Kind::other;
    std::string message;
};

struct HttpResult {
    std::optional<HttpResponse> response;  // present exactly when error is absent
    std::optional<HttpError> error;
    bool ok() const { return response.has_value(); }
};

class HttpClient {
public:
    HttpClient();
    // Cancels what is still running; their completions run with `cancelled`.
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    using Completion = std::function<void(HttpResult)>;
    // Starts the request; `completion` runs once, posted to `completionQueue`.
    // The queue must outlive the request.
    void send(HttpRequest request, Queue& completionQueue, Completion completion);
    // Runs the completion on the client's own thread instead of a queue.
    void send(HttpRequest request, Completion completion);

    // Blocking convenience for callers off the hot path and for tests.
    HttpResult sendAndWait(HttpRequest request);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tovren

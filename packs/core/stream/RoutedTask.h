#pragma once
// What one HTTP exchange of the engine's session looks like to the object
// that started it. The session calls these on the engine queue, in order:
// at most one response, then the body's chunks, then exactly one completion.
// A redirect is offered before any response and decided there and then.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovren {

struct FetchRequest {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    double timeout = 60;  // seconds without progress before the transport gives up
};

struct FetchResponse {
    int status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased; later wins
    std::int64_t expectedLength = -1;            // -1: not announced

    const std::string* header(const std::string& lowerName) const;
};

class RoutedTask {
public:
    virtual ~RoutedTask() = default;
    // True lets the body come; false cancels the exchange.
    virtual bool receive(const FetchResponse& response) = 0;
    virtual void receive(std::string_view data) = 0;
    // The request to follow, or nothing to refuse the redirect.
    virtual std::optional<FetchRequest> redirect(const FetchRequest& proposed) = 0;
    // The transport error, if the exchange did not end cleanly ("cancelled"
    // when it was cancelled).
    virtual void complete(const std::optional<std::string>& error) = 0;
};

}  // namespace tovren

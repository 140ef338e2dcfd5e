#pragma once
// One client connection of the loopback server, as the routes see it: it
// takes exactly one answer and then closes. Both operations may be called from
// any thread; the first of them wins and later calls do nothing.
#include <memory>
#include <string>

namespace tovren {

class LocalConnection {
public:
    virtual ~LocalConnection() = default;
    // Sends head then body in one final write and closes the connection.
    // `body` may be null (no body) and is shared, not copied, so cached files
    // go out without a copy.
    virtual void write(std::string head, std::shared_ptr<const std::string> body) = 0;
    // Closes the connection without an answer.
    virtual void cancel() = 0;
};

}  // namespace tovren

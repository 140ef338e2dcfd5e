#pragma once
// A raw HTTP/1.1 client for the server tests: sends exactly the bytes given
// (any target, any header) and reads until the server closes, so a test can
// see whether a connection got one answer, none, or more.
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/Json.h"

namespace tovren::linktest {

struct RawAnswer {
    bool answered = false;  // a status line arrived
    int answers = 0;        // status lines seen before the close
    bool timedOut = false;  // the server neither answered nor closed in time
    int status = 0;
    std::string reason;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;

    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    bool has(const std::string& name) const { return headers.count(name) != 0; }
    Json json() const;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The request bytes: request line, "Host: 127.0.0.1:<port>" unless `headers`
// names a host, the headers, Content-Length when there is a body.
std::string requestText(const std::string& method, const std::string& target, unsigned short port,
                        const HeaderList& headers = {}, const std::string& body = {});

RawAnswer roundTrip(unsigned short port, const std::string& bytes,
                    std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace tovren::linktest

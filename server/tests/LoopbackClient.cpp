/*
 * Builds request bytes and exchanges them with a server on a loopback port. A caller passes the
 * text from requestText to roundTrip, which sends it, gathers all that comes back until the peer
 * closes or the time runs out, and hands that one buffer to parse to fill the RawAnswer. A peer
 * that keeps its connection open uses up the whole limit and sets timedOut, even if its answer has
 * already arrived.
 */
#include "server/tests/LoopbackClient.h"
#include "support/Ascii.h"
#include "testkit/LoopbackConnect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tovren::linktest {
namespace {

void parse(const std::string& raw, RawAnswer& answer) {
    // Counted before the early return below, so the count is set even when the first head is cut
    // off and answered stays false.
    for (std::size_t at = raw.find("HTTP/1.1 "); at != std::string::npos;
         at = raw.find("HTTP/1.1 ", at + 1))
        ++answer.answers;
    auto headEnd = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.1 ", 0) != 0 || headEnd == std::string::npos) return;
    answer.answered = true;
    std::string head = raw.substr(0, headEnd);
    auto lineEnd = head.find("\r\n");
    std::string statusLine = head.substr(0, lineEnd);
    // "HTTP/1.1 " takes nine characters, so "HTTP/1.1 404 Not Found" has its code at 9 to 11 and
    // its reason from 13 on.
    answer.status = std::stoi(statusLine.substr(9, 3));
    answer.reason = statusLine.size() > 13 ? statusLine.substr(13) : std::string();
    // A head that is only a status line has no line end; starting at its size skips the loop.
    std::size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (at < head.size()) {
        auto end = head.find("\r\n", at);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(at, end - at);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            if (!value.empty() && value[0] == ' ') value.erase(0, 1);
            // A header sent twice keeps its last value.
            answer.headers[ascii::lowercased(line.substr(0, colon))] = value;
        }
        at = end + 2;
    }
    answer.body = raw.substr(headEnd + 4);
}

}  // namespace

Json RawAnswer::json() const { return json::parse(body).value_or(Json()); }

std::string requestText(const std::string& method, const std::string& target, unsigned short port,
                        const HeaderList& headers, const std::string& body) {
    std::string text = method + " " + target + " HTTP/1.1\r\n";
    bool hasHost = false;
    for (const auto& [name, value] : headers)
        hasHost = hasHost || ascii::lowercased(name) == "host";
    if (!hasHost) text += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n" + body;
    return text;
}

RawAnswer roundTrip(unsigned short port, const std::string& bytes,
                    std::chrono::milliseconds limit) {
    RawAnswer answer;
    const int fd = testkit::connectLoopback(port);
    if (fd < 0) return answer;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        // A failed send only ends the sending: the server may have answered early and closed, and
        // that answer is still read below.
        if (n <= 0) break;
        sent += std::size_t(n);
    }
    std::string raw;
    auto deadline = std::chrono::steady_clock::now() + limit;
    char chunk[16384];
    for (;;) {
        // Recomputed on each turn, so the limit covers the whole read and not each chunk. Less
        // than a millisecond left truncates to 0 and counts as timed out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            answer.timedOut = true;
            break;
        }
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, int(left.count()));
        if (ready == 0) {
            answer.timedOut = true;
            break;
        }
        if (ready < 0 && errno == EINTR) continue;
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;  // closed (or reset)
        raw.append(chunk, std::size_t(n));
    }
    ::close(fd);
    // Runs after a timeout too, so a partial or unclosed answer is still reported.
    parse(raw, answer);
    return answer;
}

}  // namespace tovren::linktest

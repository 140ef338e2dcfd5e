/*
 * Gives the server tests their web folder, a raw socket client, a small reply parser and a fixture
 * that starts a server. A fixture request is turned into text by requestText(), sent over a fresh
 * connection by roundTrip(), read until the connection ends and split up by parseReply().
 * startServer() must come before any request, because it chooses the port that the requests use.
 */
#include "server/tests/ServerTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include <fstream>
#include <sstream>

#include "settings/AppSettings.h"
#include "support/Environment.h"
#include "testkit/LoopbackConnect.h"

namespace tovren::servertest {

namespace fs = std::filesystem;

// Each object gets its own copy of the test data, so a test may change or delete files without
// touching the source or other tests.
TempWebFolder::TempWebFolder() : folder_("tovren-server-test-") {
    const fs::path source = fs::path(TOVREN_SERVER_TEST_DATA) / "web";
    fs::copy(source, web(), fs::copy_options::recursive);
}

// Names are compared exactly, including case, and the first of several equal names wins.
std::optional<std::string> Reply::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key == name) return value;
    }
    return std::nullopt;
}

Reply parseReply(const std::string& raw) {
    Reply reply;
    reply.raw = raw;
    const std::size_t end = raw.find("\r\n\r\n");
    // Without the blank line that ends the head there is no complete reply: only raw is filled in,
    // and the other fields keep their defaults.
    if (end == std::string::npos) return reply;
    reply.head = raw.substr(0, end);
    reply.body = raw.substr(end + 4);
    std::size_t lineEnd = reply.head.find("\r\n");
    reply.statusLine = reply.head.substr(0, lineEnd);
    // "HTTP/1.1 " takes 9 characters, so the code starts at index 9, and a line of at least 12 has
    // room for its three digits: "HTTP/1.1 200 OK" gives 200.
    if (reply.statusLine.size() >= 12) reply.status = std::atoi(reply.statusLine.c_str() + 9);
    // Starts at the end of the status line and moves one line per turn. For "HTTP/1.1 200 OK\r\nA:
    // b" lineEnd is 15 and start 17; no further line break is found, so the line is the rest, "A:
    // b", and the loop ends after it.
    while (lineEnd != std::string::npos) {
        const std::size_t start = lineEnd + 2;
        lineEnd = reply.head.find("\r\n", start);
        const std::string line = reply.head.substr(
            start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const std::size_t colon = line.find(": ");
        if (colon == std::string::npos) continue;
        reply.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    return reply;
}

RawClient::RawClient(unsigned short port) : fd_(testkit::connectLoopback(port)) {}

RawClient::~RawClient() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(std::string_view bytes) {
    // The system may take only part of the bytes, so the sent part is cut off and the rest tried
    // again; an interrupted call is simply repeated.
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Ends only the sending side: the server sees the end of input, while its answer can still be
// read.
void RawClient::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

std::string RawClient::readAll() {
    std::string out;
    char chunk[65536];
    // One fixed deadline for the whole reading, so a server that sends a byte now and then can't
    // stretch it. Whatever has arrived by then is returned.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            giveUp - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
}

bool RawClient::closedWithoutAnswer() { return readAll().empty(); }

Reply roundTrip(unsigned short port, std::string_view request) {
    RawClient client(port);
    if (!client.connected()) return Reply{};
    // The result is not looked at, because a server may answer and close before it has taken the
    // whole request, and that answer is still worth reading.
    client.send(request);
    return parseReply(client.readAll());
}

std::string requestText(std::string_view method, std::string_view target, unsigned short port,
                        std::string_view extraHeaders, std::string_view body) {
    std::string out;
    out += method;
    out += ' ';
    out += target;
    out += " HTTP/1.1\r\nHost: 127.0.0.1:";
    out += std::to_string(port);
    out += "\r\n";
    // Inserted as it stands, so each extra header must bring its own "\r\n"; without it the next
    // line would run into it.
    out += extraHeaders;
    if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n";
    out += body;
    return out;
}

void RecordingConnection::write(std::string head, std::shared_ptr<const std::string> body) {
    ++writes;
    // Keeps the first answer and only counts later ones, so a test can see from writes that a
    // second came without losing the first.
    if (writes > 1) return;
    bytes = std::move(head);
    if (body) bytes += *body;
}

ServerSettings ServerFixture::shortSettings() {
    ServerSettings settings;
    settings.idleTimeout = std::chrono::milliseconds(5000);
    settings.requestTimeout = std::chrono::milliseconds(10000);
    settings.lingerTimeout = std::chrono::milliseconds(2000);
    // The settings point to the fixture's own clock, so a server built from them must not outlive
    // the fixture.
    settings.clock = &clock;
    AppSettings& app = editApp(settings);
    app.dataDir = folder.base() / "data";
    // These tests have no agent daemon.
    app.agentPort = noDaemon.port();
    return settings;
}

void ServerFixture::startServer(ServerSettings settings, std::shared_ptr<PackStream> packs,
                                std::shared_ptr<GoogleCalendarGateway> google) {
    port = freePort();
    // Replaces whatever port the given settings carried.
    editApp(settings).port = port;
    server = StaticServer::make(folder.web(), pageSecret, std::string(64, 'c'), "instance-1",
                                settings, std::move(packs), std::move(google));
    ASSERT_TRUE(server);
    ASSERT_EQ(server->start(), ServerOwnership::own);
}

Reply ServerFixture::get(std::string_view target, std::string_view extraHeaders) {
    return request("GET", target, extraHeaders);
}

Reply ServerFixture::request(std::string_view method, std::string_view target,
                             std::string_view extraHeaders, std::string_view body) {
    return roundTrip(port, requestText(method, target, port, extraHeaders, body));
}

// Binary mode keeps the bytes as they are on disk for comparison with a served body. A file that
// can't be opened gives an empty string.
std::string ServerFixture::fileText(const std::filesystem::path& relative) const {
    std::ifstream in(folder.web() / relative, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace tovren::servertest

#pragma once
// Shared pieces of the server tests: a temporary copy of the fixture web
// folder, free loopback ports, a raw socket client and a parsed reply.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "server/http/LocalConnection.h"
#include "server/ServerSettings.h"
#include "server/tests/EditApp.h"
#include "server/StaticServer.h"
#include "support/Clock.h"
#include "testkit/ClosedPort.h"
#include "testkit/FreePort.h"
#include "testkit/TempFolder.h"

namespace tovren::servertest {

// A fresh temporary folder holding "web" (a copy of tests/data/web); removed
// with the object.
class TempWebFolder {
public:
    TempWebFolder();
    const std::filesystem::path& base() const { return folder_.path(); }
    std::filesystem::path web() const { return folder_ / "web"; }

private:
    testkit::TempFolder folder_;
};

using testkit::freePort;

struct Reply {
    int status = 0;
    std::string statusLine;
    std::string head;  // up to, not including, the empty line
    std::vector<std::pair<std::string, std::string>> headers;  // in order
    std::string body;
    std::string raw;

    std::optional<std::string> header(std::string_view name) const;
};

Reply parseReply(const std::string& raw);

// A blocking client socket to 127.0.0.1. Reads give up after 20 s so that a
// server fault fails the test instead of hanging it.
class RawClient {
public:
    explicit RawClient(unsigned short port);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    // Sends everything; false when the peer refused more.
    bool send(std::string_view bytes);
    void shutdownWrite();
    // Everything until the server closes (or the 20 s guard).
    std::string readAll();
    // True when the server closed the connection without sending anything.
    bool closedWithoutAnswer();

private:
    int fd_ = -1;
};

// Sends `request` whole and reads the whole answer.
Reply roundTrip(unsigned short port, std::string_view request);
// "GET <target> HTTP/1.1" with Host 127.0.0.1:<port> and the extra lines.
std::string requestText(std::string_view method, std::string_view target, unsigned short port,
                        std::string_view extraHeaders = "", std::string_view body = "");

// A connection that records the one answer written to it.
class RecordingConnection final : public LocalConnection {
public:
    void write(std::string head, std::shared_ptr<const std::string> body) override;
    void cancel() override { ++cancels; }

    int writes = 0;
    int cancels = 0;
    std::string bytes;
    Reply reply() const { return parseReply(bytes); }
};

// A server started on a free port over a temporary copy of the fixture web
// folder, with short time-outs and a fake clock.
class ServerFixture : public ::testing::Test {
protected:
    static constexpr const char* pageSecret =
        "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

    ServerSettings shortSettings();
    void startServer(ServerSettings settings, std::shared_ptr<PackStream> packs = nullptr,
                     std::shared_ptr<GoogleCalendarGateway> google = nullptr);
    void startServer() { startServer(shortSettings()); }

    Reply get(std::string_view target, std::string_view extraHeaders = "");
    Reply request(std::string_view method, std::string_view target,
                  std::string_view extraHeaders = "", std::string_view body = "");
    std::string fileText(const std::filesystem::path& relative) const;

    TempWebFolder folder;
    FakeClock clock{
        SystemTime(std::chrono::milliseconds(1700000000123))};
    unsigned short port = 0;
    // Where the settings send the agent daemon: nothing answers there.
    testkit::ClosedPort noDaemon;
    std::unique_ptr<StaticServer> server;
};

}  // namespace tovren::servertest

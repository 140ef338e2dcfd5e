// Start-up of the server: the port, the per-launch values, and who owns the
// port when another copy or another program is already there.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>
#include <thread>

#include "server/HealthSidecarProcess.h"
#include "server/tests/QuietPackEngine.h"
#include "server/tests/ServerTestSupport.h"
#include "settings/AppSettings.h"
#include "support/Encoding.h"
#include "testkit/PortHolder.h"

namespace tovren::servertest {
namespace {

// Another program on the port: answers every request with a fixed text, or
// reads it and never answers.
class FakePeer {
public:
    // The thread starts last, when the listener and the pipe it polls both exist. If the pipe
    // can't be made, the constructor throws before there is a thread to join.
    FakePeer(unsigned short port, std::optional<std::string> answer)
        : answer_(std::move(answer)), listener_(port) {
        if (::pipe2(wake_, O_CLOEXEC) != 0)
            throw std::system_error(errno, std::generic_category(), "pipe2");
        thread_ = std::thread([this] { run(); });
    }
    // One byte in the pipe ends the poll in run(). The join must come before the closing, because
    // until then the thread may still use the pipe and add to held_.
    ~FakePeer() {
        const ssize_t woken = ::write(wake_[1], "x", 1);
        EXPECT_EQ(woken, 1);
        thread_.join();
        for (int fd : held_) ::close(fd);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    bool bound() const { return listener_.bound(); }

private:
    // Serves one connection at a time. Each wait also watches the pipe, so the destructor can end
    // the thread even while no client connects or a client stops halfway through its request.
    void run() {
        for (;;) {
            pollfd fds[2] = {{listener_.fd(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            // Looked at before the listener, so a stop wins over a connection that arrives at the
            // same moment.
            if (fds[1].revents) return;
            const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::string request;
            char chunk[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                pollfd in[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
                ::poll(in, 2, -1);
                // This connection is not in held_ yet, so it has to be closed here; the destructor
                // would not find it.
                if (in[1].revents) {
                    ::close(fd);
                    return;
                }
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                // A client that closes or fails early ends the reading only; the answer is still
                // attempted, and MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
                if (n <= 0) break;
                request.append(chunk, static_cast<std::size_t>(n));
            }
            if (answer_) {
                ::send(fd, answer_->data(), answer_->size(), MSG_NOSIGNAL);
                ::close(fd);
            } else {
                // Kept open so that the client meets silence, not a closed connection, until the
                // destructor closes it.
                held_.push_back(fd);
            }
        }
    }

    // Without a value the peer reads the request and stays silent.
    std::optional<std::string> answer_;
    testkit::PortHolder listener_;
    int wake_[2] = {-1, -1};
    std::vector<int> held_;
    std::thread thread_;
};

// The length is counted from the body, so an empty body gives "Content-Length: 0", a complete
// answer and not a cut-off one.
std::string httpAnswer(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

TEST(StaticServerValues, PageSecretsAreFresh64HexCharacters) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        const std::string secret = StaticServer::makePageSecret();
        EXPECT_TRUE(isLowerHex(secret, 64)) << secret;
        seen.insert(secret);
    }
    // A set drops duplicates, so 20 entries from 20 draws mean that no secret came twice.
    EXPECT_EQ(seen.size(), 20u);
}

TEST(StaticServerValues, FolderWithoutEntryPageBuildsNoServer) {
    TempWebFolder folder;
    // Removes the page from this object's own copy of the web folder; the test data it was copied
    // from stays whole.
    std::filesystem::remove(folder.web() / "index.html");
    ServerSettings settings;
    editApp(settings).dataDir = folder.base() / "data";
    EXPECT_EQ(StaticServer::make(folder.web(), "s", "t", "i", settings), nullptr);
    EXPECT_EQ(StaticServer::make(folder.base() / "missing", "s", "t", "i", settings), nullptr);
}

// Only "--qa-isolated" by itself turns the sidecar off; adding "--qa-health" brings it back.
TEST(StaticServerValues, HealthSidecarIsWantedUnlessIsolatedWithoutHealth) {
    const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
        {{"tovren"}, true},
        {{"tovren", "--qa-health"}, true},
        {{"tovren", "--qa-isolated"}, false},
        {{"tovren", "--qa-isolated", "--qa-health"}, true},
    };
    for (const auto& [arguments, wanted] : cases) {
        EXPECT_EQ(HealthSidecarProcess::wanted(LaunchFlags::from(arguments)), wanted)
            << arguments.size();
    }
}

class ServerOwnershipTest : public ServerFixture {
protected:
    // A second copy of the server on the fixture's port.
    std::pair<ServerOwnership, std::unique_ptr<StaticServer>> startSecond(
        std::shared_ptr<PackStream> packs = nullptr) {
        // The second copy shares the fixture's web and data folders but has its own token and
        // instance name. The port is the one startServer() chose, so that call must come first.
        ServerSettings settings = shortSettings();
        editApp(settings).port = port;
        auto second = StaticServer::make(folder.web(), "other", std::string(64, 'd'), "instance-2",
                                         settings, std::move(packs));
        // Started before the pointer is moved into the returned pair, as second is empty after the
        // move.
        const ServerOwnership ownership = second->start();
        return {ownership, std::move(second)};
    }
};

TEST_F(ServerOwnershipTest, SecondCopyFindsTheFirstAndStartsNothing) {
    // A started engine has put its store in place; an unstarted one has not
    // looked at the disk.
    auto firstPacks = quietPackEngine(folder.base() / "packs-1");
    startServer(shortSettings(), firstPacks);
    EXPECT_TRUE(server->ownsListener());
    EXPECT_TRUE(std::filesystem::exists(folder.base() / "packs-1"));

    auto secondPacks = quietPackEngine(folder.base() / "packs-2");
    // The second copy runs with the first still listening, and must report the port as foreign and
    // leave its own pack store untouched.
    auto [ownership, second] = startSecond(secondPacks);
    EXPECT_EQ(ownership, ServerOwnership::foreign);
    EXPECT_FALSE(second->ownsListener());
    EXPECT_FALSE(std::filesystem::exists(folder.base() / "packs-2"));
    // The first copy still serves.
    EXPECT_NE(get("/api/health").body.find("instance-1"), std::string::npos);
}

// A peer counts as another copy of the application only if it answers 200 with a JSON object
// naming the service "tovren-local". The right name under a 404 or inside an array is not enough,
// and a peer that stays silent must lead to failed instead of a start that hangs.
TEST_F(ServerOwnershipTest, OtherProgramsOnThePortMeanFailed) {
    struct Case {
        const char* name;
        std::optional<std::string> answer;
        ServerOwnership expected;
    };
    const std::vector<Case> cases = {
        {"another service", httpAnswer(200, R"({"service":"other","ok":true})"),
         ServerOwnership::failed},
        {"404", httpAnswer(404, R"({"service":"tovren-local"})"), ServerOwnership::failed},
        {"not an object", httpAnswer(200, R"(["tovren-local"])"), ServerOwnership::failed},
        {"empty body", httpAnswer(200, ""), ServerOwnership::failed},
        {"no answer at all", std::nullopt, ServerOwnership::failed},
        {"a look-alike of this application", httpAnswer(200, R"({"service":"tovren-local"})"),
         ServerOwnership::foreign},
    };
    // One folder serves all cases, so the check that "packs" is missing also covers what earlier
    // cases left behind.
    TempWebFolder web;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned short busy = freePort();
        FakePeer peer(busy, c.answer);
        // If the peer had not got the port, the copy could own it and the case would test nothing.
        ASSERT_TRUE(peer.bound());
        ServerSettings settings = shortSettings();
        editApp(settings).port = busy;
        auto root = web.base() / "packs";
        auto packs = quietPackEngine(root);
        auto copy = StaticServer::make(web.web(), "s", std::string(64, 'e'), "i", settings, packs);
        EXPECT_EQ(copy->start(), c.expected);
        EXPECT_FALSE(copy->ownsListener());
        // Never started: its store was not even looked at.
        EXPECT_FALSE(std::filesystem::exists(root));
    }
}

}  // namespace
}  // namespace tovren::servertest

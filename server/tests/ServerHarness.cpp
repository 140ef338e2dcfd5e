/*
 * Runs a real server on a loopback port next to a fake daemon and sends it plain HTTP requests.
 * The constructor prepares the folders, starts the daemon so that its port is known, and only then
 * builds and starts the server. Requests go out through call(), on which daemonCall() and
 * callPastALateAnswer() build. The server is taken down before the daemon it talks to.
 */
#include "server/tests/ServerHarness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

#include "server/http/SidecarChallenges.h"
#include "settings/AppSettings.h"
#include "support/Clock.h"

namespace tovren::linktest {

ServerSettings HarnessOptions::shortSettings() {
    ServerSettings settings;
    settings.idleTimeout = std::chrono::seconds(5);
    settings.requestTimeout = std::chrono::seconds(10);
    settings.lingerTimeout = std::chrono::milliseconds(200);
    // Long enough for any loopback answer, short enough for the time-out
    // paths to finish quickly.
    settings.agentLink.authorizeTimeout = std::chrono::milliseconds(1000);
    settings.agentLink.releaseTimeout = std::chrono::milliseconds(1000);
    settings.agentLink.proxyTimeout = std::chrono::milliseconds(1000);
    settings.agentLink.wipeTimeout = std::chrono::milliseconds(1000);
    return settings;
}

ServerHarness::ServerHarness(HarnessOptions options) : options_(std::move(options)) {
    // Set before the settings are copied below, so that the server reads the same status object
    // that agentd() hands to the tests.
    options_.settings.agentLink.agentd = agentd_;
    data_ = folder_ / "data";
    std::filesystem::create_directories(folder_ / "web");
    std::filesystem::create_directories(data_);
    // The entry page has to exist before StaticServer::make, which builds no server for a folder
    // without one.
    std::ofstream(folder_ / "web" / "index.html") << "<!doctype html><title>t</title>";

    daemon_ = std::make_unique<FakeAgentDaemon>(options_.sidecarToken);
    port_ = options_.port ? options_.port : testkit::freePort();
    ServerSettings settings = options_.settings;
    AppSettings& app = editApp(settings);
    app.port = port_;
    app.agentPort = daemon_->port();
    app.dataDir = data_;

    auto server = StaticServer::make(folder_ / "web", options_.pageSecret, options_.sidecarToken,
                                     "E621E1F8-C36C-495A-93FC-0C247A3E6E5F", settings,
                                     options_.packs, options_.google);
    // Anything but owning the port is a failed start. The destructor doesn't run when a
    // constructor throws, so the server and then the daemon are dropped here by hand.
    if (!server || server->start() != ServerOwnership::own) {
        server.reset();
        daemon_.reset();
        throw std::runtime_error("the test server could not be started");
    }
    server_ = std::move(server);
}

void ServerHarness::stopDaemon() {
    // The number must be read first, since daemon_ is empty after the reset, and the port can be
    // taken over only once the daemon has let go of it.
    const unsigned short port = daemon_->port();
    daemon_.reset();
    stoppedDaemon_ = std::make_unique<testkit::ClosedPort>(port);
}

// Resetting a pointer that stopServer() or stopDaemon() has already emptied does nothing, so both
// may come before this.
ServerHarness::~ServerHarness() {
    server_.reset();
    daemon_.reset();
}

HeaderList ServerHarness::pageHeaders() const {
    const std::string p = std::to_string(port_);
    return {{"Origin", "http://127.0.0.1:" + p}, {"x-tovren-page", options_.pageSecret}};
}

// The extra headers are appended, not merged: a name that pageHeaders() already holds is then sent
// twice.
HeaderList ServerHarness::pageHeadersPlus(const HeaderList& more) const {
    HeaderList headers = pageHeaders();
    headers.insert(headers.end(), more.begin(), more.end());
    return headers;
}

RawAnswer ServerHarness::call(const std::string& method, const std::string& target,
                              const HeaderList& headers, const std::string& body) {
    return roundTrip(port_, requestText(method, target, port_, headers, body));
}

RawAnswer ServerHarness::daemonCall(const std::string& method, const std::string& target,
                                    const std::string& body, const HeaderList& extra) {
    // The method, target and body signed here are the same ones passed to call() below, so the
    // proof in the headers fits the request that is sent.
    HttpRequest request = daemon_->signedCall(method, port_, target, body);
    HeaderList headers;
    for (const auto& [name, value] : request.headers)
        if (name != "Host") headers.emplace_back(name, value);
    headers.insert(headers.end(), extra.begin(), extra.end());
    return call(method, target, headers, body);
}

RawAnswer ServerHarness::callPastALateAnswer(DaemonReply late, const std::string& method,
                                             const std::string& target, const HeaderList& headers) {
    // The held reply must be in place before the call. The call returns with the server's own
    // answer, and only then is the reply released and waited for, so the health request at the end
    // runs after the late answer was let go.
    daemon().answer(DaemonReply::late(std::move(late)));
    RawAnswer answer = call(method, target, headers);
    EXPECT_EQ(answer.answers, 1);
    daemon().releaseHeld();
    EXPECT_TRUE(daemon().waitUntilReleased());
    EXPECT_EQ(call("GET", "/api/health").status, 200);
    return answer;
}

::testing::AssertionResult oneSignedRequest(const std::vector<DaemonRequest>& seen,
                                            std::string_view method, std::string_view target) {
    // Checked first because the rest reads seen[0]; an empty list fails here with "0 requests
    // reached the daemon".
    if (seen.size() != 1)
        return ::testing::AssertionFailure() << seen.size() << " requests reached the daemon";
    const DaemonRequest& request = seen[0];
    if (request.method != method || request.target != target)
        return ::testing::AssertionFailure()
               << "the daemon received " << request.method << " " << request.target;
    if (!request.proofValid)
        return ::testing::AssertionFailure() << "the request carries no valid proof";
    return ::testing::AssertionSuccess();
}

}  // namespace tovren::linktest

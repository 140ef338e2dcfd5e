#pragma once
// A running local server for the route tests: a temporary web folder and data
// folder, a free loopback port, a fake agent daemon sharing its sidecar token,
// and helpers to call the server as the page, as the daemon or as a run.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/AgentdStatus.h"
#include "server/ServerSettings.h"
#include "server/StaticServer.h"
#include "server/tests/EditApp.h"
#include "server/tests/FakeAgentDaemon.h"
#include "server/tests/LoopbackClient.h"
#include "testkit/ClosedPort.h"
#include "testkit/FreePort.h"
#include "testkit/TempFolder.h"

namespace tovren::linktest {

using servertest::editApp;

struct HarnessOptions {
    std::string sidecarToken = std::string(64, '7');
    std::string pageSecret = std::string(64, 'c');
    std::shared_ptr<PackStream> packs;
    std::shared_ptr<GoogleCalendarGateway> google;
    unsigned short port = 0;  // 0: a free port
    ServerSettings settings = shortSettings();

    // Short exchanges so that time-out paths finish quickly.
    static ServerSettings shortSettings();
};

class ServerHarness {
public:
    explicit ServerHarness(HarnessOptions options = {});
    ~ServerHarness();

    unsigned short port() const { return port_; }
    const std::string& pageSecret() const { return options_.pageSecret; }
    const std::string& token() const { return options_.sidecarToken; }
    const std::filesystem::path& dataFolder() const { return data_; }
    FakeAgentDaemon& daemon() { return *daemon_; }
    // The daemon's status the server reads (the supervisor's side).
    AgentdStatus& agentd() { return *agentd_; }
    StaticServer& server() { return *server_; }
    // Drops the server (as at quit) while requests may still be out.
    void stopServer() { server_.reset(); }
    // Stops the fake daemon: its port refuses connections from then on
    // (daemon() is then gone).
    void stopDaemon();

    // The page's own headers: host, origin and the page secret.
    HeaderList pageHeaders() const;
    HeaderList pageHeadersPlus(const HeaderList& more) const;

    RawAnswer call(const std::string& method, const std::string& target,
                   const HeaderList& headers = {}, const std::string& body = {});
    // A call signed with the sidecar token, as the daemon makes it.
    RawAnswer daemonCall(const std::string& method, const std::string& target,
                         const std::string& body = {}, const HeaderList& extra = {});
    // A call whose relay to the daemon is answered only after the server has
    // given up waiting; the held answer is let go before this returns.
    // Checks that the caller got exactly one answer and that the server
    // still serves afterwards.
    RawAnswer callPastALateAnswer(DaemonReply late, const std::string& method,
                                  const std::string& target, const HeaderList& headers = {});

private:
    HarnessOptions options_;
    testkit::TempFolder folder_{"tovren-agentlink-"};
    std::filesystem::path data_;
    unsigned short port_ = 0;
    std::shared_ptr<AgentdStatus> agentd_ = std::make_shared<AgentdStatus>();
    std::unique_ptr<FakeAgentDaemon> daemon_;
    std::unique_ptr<testkit::ClosedPort> stoppedDaemon_;
    std::unique_ptr<StaticServer> server_;
};

// Whether the daemon received exactly one request, `method target`, with a
// proof that verifies.
::testing::AssertionResult oneSignedRequest(const std::vector<DaemonRequest>& seen,
                                            std::string_view method, std::string_view target);

}  // namespace tovren::linktest

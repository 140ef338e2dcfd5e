#pragma once
// The local server's side of its link to the agent daemon: signing outgoing
// calls, run authorization, limit release, the proxies (ordinary, plan
// limits, meeting links) and the daemon half of the wipe.
//
// Exchanges complete on the HTTP client's thread and answer the page's
// connection from there. When the link is destroyed (the server goes away)
// while exchanges are out, each of them closes its page connection without
// an answer; none is left open and none is answered twice.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/AgentLinkSettings.h"
#include "server/http/SidecarGate.h"
#include "support/Json.h"

namespace tovren {

class AgentdStatus;

class Clock;
class HttpClient;
class LocalConnection;
struct LocalRequest;
struct HttpRequest;

// How a page request is relayed to the daemon.
struct ProxyOptions {
    // Carries the app's proof headers, so the daemon knows the app vouches
    // for it.
    bool signedByApp = false;
    // The answer may not be kept by a cache (the assistant and mail).
    bool noStore = false;
};

class AgentLink {
public:
    // The clock is the wall clock of signing; it must outlive the link.
    // enginePort: where the agent daemon listens (AppSettings::agentPort).
    AgentLink(std::string sidecarToken, unsigned short enginePort, const Clock& clock,
              AgentLinkSettings settings = {});
    ~AgentLink();
    AgentLink(const AgentLink&) = delete;
    AgentLink& operator=(const AgentLink&) = delete;

    unsigned short enginePort() const { return enginePort_; }
    // http://127.0.0.1:<engine port><target>
    std::string engineUrl(std::string_view target) const;

    const std::string& token() const { return token_; }

    // A copy of `request` carrying the three proof headers, signed now with
    // the sidecar token; nullopt when it cannot be signed (empty token,
    // unusable URL, random generator failure).
    std::optional<HttpRequest> signedSidecarRequest(HttpRequest request) const;

    // Asks the daemon whether the run credential may act on the task. The
    // completion runs exactly once: at once (false) on the calling thread when
    // no request can be made, else on the HTTP client's thread; true exactly
    // for a 204 answer.
    void authorizeRun(const std::string& runId, const std::string& credential,
                      const SidecarGate::TaskScope& scope, std::function<void(bool)> completion);

    // Asks the daemon to release the run's limits, then answers the page 200
    // with `task`, or the daemon-unavailable answer.
    void releaseSidecarLimits(std::shared_ptr<LocalConnection> connection, const std::string& runId,
                              Json task);

    // Relays a page request to the daemon (same method, target and body, a
    // few headers); `path` is the decoded path for the unavailable answer.
    void proxyToEngine(std::shared_ptr<LocalConnection> connection, const LocalRequest& request,
                       const std::string& path, ProxyOptions options);
    // The plan-limit routes: always signed, only the content type, no
    // redirects.
    void proxyPlanLimits(std::shared_ptr<LocalConnection> connection, const LocalRequest& request);
    // The meeting-link routes: always signed, only the content type, the two
    // version headers of the answer passed on, every answer no-store.
    void proxyToTrelmar(std::shared_ptr<LocalConnection> connection, const LocalRequest& request,
                        const std::string& path);

    // 503 with the supervisor's reason ("engine not running" when none).
    static void engineUnavailable(LocalConnection& connection, std::string_view path,
                                  const AgentdStatus* agentd);

    // The daemon half of the wipe: the normalised items and whether the
    // daemon confirmed. The completion runs exactly once, on the HTTP
    // client's thread or at once on the calling thread; `linkGone` is true
    // when the link was destroyed meanwhile (the caller then cancels its
    // connection).
    using WipeCompletion = std::function<void(Json items, bool success, bool linkGone)>;
    void wipeDaemon(std::string body, WipeCompletion completion);
    // Reads the daemon's wipe answer into (items, success).
    static std::pair<Json, bool> wipeItems(int status, const std::string& body);
    static Json wipeFallbackItem();

private:
    struct Life;

    std::string token_;
    unsigned short enginePort_;
    const Clock& clock_;
    AgentLinkSettings settings_;
    std::shared_ptr<Life> life_;
    std::unique_ptr<HttpClient> http_;
};

}  // namespace tovren

#include "server/http/AgentLink.h"

#include <atomic>
#include <nlohmann/json.hpp>

#include "agent/AgentdStatus.h"
#include "server/http/LocalRequest.h"
#include "server/http/LocalResponse.h"
#include "server/http/LocalConnection.h"
#include "server/http/RoutePaths.h"
#include "server/http/SidecarChallenges.h"
#include "guards/ProxyJSON.h"
#include "guards/TrelmarDoor.h"
#include "support/Clock.h"
#include "support/HttpClient.h"
#include "support/Url.h"

namespace tovren {

// Shared with every exchange that is out: false once the link is destroyed.
struct AgentLink::Life {
    // Atomic, so that the destructor may clear it while a completion on another thread reads it.
    std::atomic<bool> alive{true};
};

namespace {

constexpr std::string_view engineNotRunning = "{\"error\":\"engine not running\"}";

SendOptions jsonOptions(bool noStore) {
    SendOptions options;
    options.contentType = std::string(LocalResponse::jsonType);
    options.nosniff = true;
    options.noStore = noStore;
    return options;
}

// The page headers the daemon may see, trimmed, blank ones left out.
void forwardHeaders(const LocalRequest& from, HttpRequest& to) {
    // Only these four names pass; any other page header, such as a cookie, is dropped here.
    for (const char* name :
         {"content-type", "x-tovren-run", "x-tovren-run-token", "x-tovren-mutation"}) {
        if (auto value = from.header(name)) to.headers.emplace_back(name, std::move(*value));
    }
}

// The request to the daemon for a page request: same method, target and
// body. nullopt when the target does not make a URL.
std::optional<HttpRequest> relayed(const AgentLink& link, const LocalRequest& request,
                                   std::chrono::milliseconds timeout) {
    HttpRequest out;
    out.url = link.engineUrl(request.path);
    // The parts are not needed: splitting serves only as a check that the target gave a usable
    // URL.
    if (!splitUrl(out.url)) return std::nullopt;
    out.method = request.method;
    out.timeout = timeout;
    // A redirect from the daemon comes back as its answer instead of sending the request on to
    // another address.
    out.followRedirects = false;
    out.body = request.body;
    return out;
}

// Answers with the fixed text, unlike engineUnavailable, which prefers the reason reported by
// agentd.
void trelmarUnavailable(LocalConnection& connection) {
    SendOptions options;
    options.contentType = std::string(LocalResponse::jsonType);
    options.noStore = true;
    LocalResponse::send(connection, 503, std::string(engineNotRunning), options);
}

}  // namespace

AgentLink::AgentLink(std::string sidecarToken, unsigned short enginePort, const Clock& clock,
                     AgentLinkSettings settings)
    : token_(std::move(sidecarToken)),
      enginePort_(enginePort),
      clock_(clock),
      settings_(settings),
      life_(std::make_shared<Life>()),
      http_(std::make_unique<HttpClient>()) {}

AgentLink::~AgentLink() {
    // Must come before the client is shut down. Otherwise the completions run by the shutdown
    // would take their cancelled results for a daemon failure and answer 503 instead of closing.
    life_->alive = false;
    // Shutting the client down completes what is still out (as cancelled);
    // those completions now see the link gone and close their connections.
    http_.reset();
}

std::string AgentLink::engineUrl(std::string_view target) const {
    std::string url = "http://127.0.0.1:" + std::to_string(enginePort_);
    url += target;
    return url;
}

// Signs its own copy of the request with the token and the current time in milliseconds. nullopt
// means there is no token or signing failed, and callers then send nothing. Sign last: method,
// URL, headers and body are complete by then in every caller.
std::optional<HttpRequest> AgentLink::signedSidecarRequest(HttpRequest request) const {
    if (token_.empty()) return std::nullopt;
    if (!SidecarChallenges::sign(request, token_, toUnixMillis(clock_.now()))) return std::nullopt;
    return request;
}

// Asks the daemon whether the credential fits this run, workspace and task. Every failure counts
// as a refusal. Those found before sending call completion at once, before this method returns, so
// the caller must be ready for that.
void AgentLink::authorizeRun(const std::string& runId, const std::string& credential,
                             const SidecarGate::TaskScope& scope,
                             std::function<void(bool)> completion) {
    // The id becomes part of the URL path below, so its form is checked first.
    if (token_.empty() || !SidecarGate::validRunId(runId)) return completion(false);
    HttpRequest request;
    request.method = "POST";
    request.url = engineUrl("/api/runs/" + runId + "/authorize");
    if (!splitUrl(request.url)) return completion(false);
    auto body = json::compact(
        Json{{"token", credential}, {"user", scope.workspace}, {"taskId", scope.task}});
    if (!body) return completion(false);
    request.body = std::move(*body);
    request.timeout = settings_.authorizeTimeout;
    request.headers.emplace_back("content-type", "application/json");
    auto signedRequest = signedSidecarRequest(std::move(request));
    if (!signedRequest) return completion(false);
    http_->send(std::move(*signedRequest), [completion = std::move(completion)](HttpResult result) {
        // Only 204 grants the run; even a 200 is a refusal.
        completion(result.ok() && result.response->status == 204);
    });
}

// The daemon's body is not passed on: a 200 from it makes the page receive task, which the caller
// supplied. Any other outcome, apart from a link that is gone, is reported through
// engineUnavailable.
void AgentLink::releaseSidecarLimits(std::shared_ptr<LocalConnection> connection,
                                     const std::string& runId, Json task) {
    const std::string path = "/api/runs/" + runId + "/release-limits";
    HttpRequest request;
    request.method = "POST";
    request.url = engineUrl(path);
    request.timeout = settings_.releaseTimeout;
    if (!splitUrl(request.url)) return engineUnavailable(*connection, path, settings_.agentd.get());
    auto signedRequest = signedSidecarRequest(std::move(request));
    if (!signedRequest) return engineUnavailable(*connection, path, settings_.agentd.get());
    http_->send(std::move(*signedRequest), [life = life_, agentd = settings_.agentd, connection,
                                            path, task = std::move(task)](HttpResult result) {
        if (!life->alive) return connection->cancel();
        if (result.ok() && result.response->status == 200)
            return LocalResponse::sendJSON(*connection, 200, task);
        engineUnavailable(*connection, path, agentd.get());
    });
}

void AgentLink::proxyToEngine(std::shared_ptr<LocalConnection> connection,
                              const LocalRequest& request, const std::string& path,
                              ProxyOptions options) {
    // A target that a peer would route differently once decoded is refused
    // rather than relayed past the guards that judged its decoded form.
    std::optional<HttpRequest> out;
    if (!routepaths::isAmbiguousTarget(request.path))
        out = relayed(*this, request, settings_.proxyTimeout);
    if (!out) return LocalResponse::sendError(*connection, 400, "invalid request");
    forwardHeaders(request, *out);
    // Without this option the request goes out unsigned, with just the forwarded page headers.
    if (options.signedByApp) {
        out = signedSidecarRequest(std::move(*out));
        if (!out) return engineUnavailable(*connection, path, settings_.agentd.get());
    }
    const bool noStore = options.noStore;
    http_->send(std::move(*out), [life = life_, agentd = settings_.agentd, connection, path,
                                  noStore](HttpResult result) {
        if (!life->alive) return connection->cancel();
        // This covers only the case of no usable result. An error status the daemon itself sent
        // goes through ProxyJSON below and is relayed.
        if (!result.ok()) return engineUnavailable(*connection, path, agentd.get());
        auto [status, body] =
            ProxyJSON::response(result.response->status, std::move(result.response->body));
        LocalResponse::send(*connection, status, std::move(body), jsonOptions(noStore));
    });
}

void AgentLink::proxyPlanLimits(std::shared_ptr<LocalConnection> connection,
                                const LocalRequest& request) {
    // Failures to reach the daemon share this one fixed text; agentd's reason is not shown here.
    auto unavailable = [](LocalConnection& c) {
        LocalResponse::sendError(c, 503, "plan limits unavailable", true);
    };
    if (routepaths::isAmbiguousTarget(request.path))
        return LocalResponse::sendError(*connection, 400, "invalid request", true);
    auto out = relayed(*this, request, settings_.proxyTimeout);
    if (!out) return unavailable(*connection);
    // Only the content type is copied; the run and mutation headers that forwardHeaders passes
    // stay behind.
    if (auto type = request.headers.find("content-type"); type != request.headers.end())
        out->headers.emplace_back("Content-Type", type->second);
    out = signedSidecarRequest(std::move(*out));
    if (!out) return unavailable(*connection);
    http_->send(std::move(*out), [life = life_, connection, unavailable](HttpResult result) {
        if (!life->alive) return connection->cancel();
        if (!result.ok()) return unavailable(*connection);
        int status = result.response->status;
        // Informational and redirect statuses are no answer for the page: a 204 or 404 is relayed,
        // while a 302 becomes the 503.
        if (!((status >= 200 && status <= 299) || (status >= 400 && status <= 599)))
            return unavailable(*connection);
        auto [normalised, body] = ProxyJSON::response(status, std::move(result.response->body));
        LocalResponse::send(*connection, normalised, std::move(body), jsonOptions(true));
    });
}

void AgentLink::proxyToTrelmar(std::shared_ptr<LocalConnection> connection,
                               const LocalRequest& request, const std::string&) {
    std::optional<HttpRequest> out;
    if (!routepaths::isAmbiguousTarget(request.path))
        out = relayed(*this, request, settings_.proxyTimeout);
    if (!out) return LocalResponse::sendError(*connection, 400, "invalid request");
    if (token_.empty()) return trelmarUnavailable(*connection);
    out = TrelmarDoor::forwardedRequest(std::move(*out), request.header("content-type"));
    out = signedSidecarRequest(std::move(*out));
    if (!out) return trelmarUnavailable(*connection);
    http_->send(std::move(*out), [life = life_, connection](HttpResult result) {
        if (!life->alive) return connection->cancel();
        if (!result.ok()) return trelmarUnavailable(*connection);
        // Read while the response is still whole, before its body is moved out below.
        auto versions = TrelmarDoor::versionHeaders(*result.response);
        auto [status, body] =
            ProxyJSON::response(result.response->status, std::move(result.response->body));
        SendOptions options;
        options.nosniff = true;
        options.noStore = true;
        options.extraHeaders = std::move(versions);
        // A 204 carries no content, so it gets neither a content type nor a body, whatever
        // ProxyJSON returned.
        if (status != 204)
            options.contentType = std::string(LocalResponse::jsonType);
        else
            body.clear();
        LocalResponse::send(*connection, status, std::move(body), options);
    });
}

// Uses the reason from agentd if there is one, otherwise "engine not running". The health path
// gets its own shape, with available set to false, where other paths get an error field.
void AgentLink::engineUnavailable(LocalConnection& connection, std::string_view path,
                                  const AgentdStatus* agentd) {
    std::string reason = (agentd ? agentd->reason() : std::nullopt).value_or("engine not running");
    if (path == "/api/runs/health")
        return LocalResponse::sendJSON(connection, 503,
                                       Json{{"available", false}, {"reason", reason}});
    LocalResponse::sendJSON(connection, 503, Json{{"error", reason}});
}

Json AgentLink::wipeFallbackItem() {
    return Json{{"item", "agent-data"}, {"ok", false}, {"error", "agent process not running"}};
}

// Reduces the daemon's answer to a list of items and whether the wipe is confirmed. Confirmation
// needs status 200 and a true top-level ok; the items' own flags do not affect it. So a 200 with
// ok true and one failed item still lets WipeEverything erase the local data, and the page then
// gets a 500 for that item.
std::pair<Json, bool> AgentLink::wipeItems(int status, const std::string& body) {
    auto fallback = std::make_pair(Json::array({wipeFallbackItem()}), false);
    if (body.empty()) return fallback;
    auto answer = json::parseObject(body);
    if (!answer || answer->empty()) return fallback;
    const Json* items = json::member(*answer, "items");
    if (!items || !items->is_array()) return fallback;
    Json normalised = Json::array();
    for (const Json& element : *items) {
        // One malformed element discards the whole list, and with it any confirmation.
        if (!element.is_object()) return fallback;
        Json item;
        auto name = json::asString(element.value("item", Json()));
        // Only item, ok and error are copied. A missing name becomes agent-data and a missing ok
        // becomes false.
        item["item"] = name ? *name : "agent-data";
        item["ok"] = json::asBool(element.value("ok", Json())).value_or(false);
        if (auto error = json::asString(element.value("error", Json()))) item["error"] = *error;
        normalised.push_back(std::move(item));
    }
    const Json* ok = json::member(*answer, "ok");
    bool success = status == 200 && ok && json::asBool(*ok) == true;
    // An empty list is kept only with a confirmation, since nothing was there to erase; without
    // one the page would see a failure with no item to explain it.
    if (normalised.empty() && !success) return fallback;
    return {std::move(normalised), success};
}

// Completion receives the items, the confirmation and whether the link is gone. If the request
// cannot be built or signed, it is called before this method returns, with the fallback item.
void AgentLink::wipeDaemon(std::string body, WipeCompletion completion) {
    HttpRequest request;
    request.method = "POST";
    request.url = engineUrl("/api/wipe");
    request.timeout = settings_.wipeTimeout;
    // The request is declared as JSON, so an empty page body is sent as an empty object.
    request.body = body.empty() ? std::string("{}") : std::move(body);
    request.headers.emplace_back("content-type", "application/json");
    if (!splitUrl(request.url)) return completion(Json::array({wipeFallbackItem()}), false, false);
    auto signedRequest = signedSidecarRequest(std::move(request));
    if (!signedRequest) return completion(Json::array({wipeFallbackItem()}), false, false);
    http_->send(std::move(*signedRequest), [life = life_,
                                            completion = std::move(completion)](HttpResult result) {
        // The last argument tells WipeEverything::run to close the connection instead of reporting
        // an unconfirmed wipe.
        if (!life->alive) return completion(Json::array(), false, true);
        if (!result.ok()) return completion(Json::array({wipeFallbackItem()}), false, false);
        auto [items, success] = wipeItems(result.response->status, result.response->body);
        completion(std::move(items), success, false);
    });
}

}  // namespace tovren

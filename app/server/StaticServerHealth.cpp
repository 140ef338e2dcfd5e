// The server's side of the health vendors: the page's /api/health-data/
// routes (forwarded to the health sidecar or run as native sign-in, cancel
// and disconnect), the sidecar's vendor-data fetch, the signed calls to the
// sidecar and its readiness poll. Every message to and from the sidecar
// carries a proof made from the sidecar token.
#include <atomic>
#include <nlohmann/json.hpp>

#include "app/health/HealthNative.h"
#include "app/server/HealthPagePath.h"
#include "app/server/HealthSidecarProcess.h"
#include "app/server/HealthSidecarProof.h"
#include "app/server/LocalConnection.h"
#include "app/server/LocalRequest.h"
#include "app/server/LocalResponse.h"
#include "app/server/StaticServer.h"
#include "app/server/TcpConnection.h"
#include "guards/LocalRequestGuard.h"
#include "support/Crypto.h"
#include "support/HttpClient.h"
#include "support/SerialQueue.h"

namespace tovren {

namespace {

// healthCall answers with this body and status 503 when the sidecar cannot be reached, when its
// answer fails the proof check, or when the server is going away.
const std::string sidecarUnavailable = R"({"error":"sidecar-unavailable"})";

// The lookup is exact, so callers pass lowercase names. An absent header gives nullopt, which
// stays distinct from a header that is present but empty.
std::optional<std::string> headerOf(const std::map<std::string, std::string>& headers,
                                    const std::string& name) {
    auto found = headers.find(name);
    if (found == headers.end()) return std::nullopt;
    return found->second;
}

void refuseHealth(LocalConnection& connection, int status, const char* error) {
    LocalResponse::sendJSON(connection, status, Json{{"error", error}}, true);
}

bool isVendor(const std::string& vendor) {
    const auto& all = HealthNative::vendors();
    return std::find(all.begin(), all.end(), vendor) != all.end();
}

// A request target that can stand in a URL as it is.
bool plainTarget(const std::string& target) {
    // The emptiness test must come first, since front() needs a character. After it only bytes
    // 0x21 to 0x7e pass: "/a/b?c=1" is accepted, while "/a b" or a target holding a line break is
    // not.
    if (target.empty() || target.front() != '/') return false;
    for (unsigned char c : target)
        if (c <= 0x20 || c >= 0x7f) return false;
    return true;
}

// Closed only for isolated without health; an isolated run that also sets health keeps these
// routes open.
bool healthClosed(const LaunchFlags& flags) { return flags.isolated && !flags.health; }

}  // namespace

bool StaticServer::healthDoorAllows(const std::map<std::string, std::string>& headers,
                                    const std::string& pageSecret, unsigned short port) {
    // These copies must outlive the guard call, because the views handed to it point into them.
    auto host = headerOf(headers, "host");
    auto origin = headerOf(headers, "origin");
    auto fetchSite = headerOf(headers, "sec-fetch-site");
    auto supplied = headerOf(headers, "x-tovren-page");
    auto view = [](const std::optional<std::string>& text) -> std::optional<std::string_view> {
        if (!text) return std::nullopt;
        return std::string_view(*text);
    };
    return LocalRequestGuard::pageSecretAllowed(view(host), view(origin), view(fetchSite),
                                                view(supplied), pageSecret, port);
}

// The list of sign-in vendors is read anew for each reply, so the stamped fields follow the
// current state. Error bodies pass through here as well.
void StaticServer::healthReply(LocalConnection& connection, int status, std::string body) const {
    auto vendors = healthNative_->signInVendors();
    SendOptions options;
    options.contentType = "application/json";
    options.noStore = true;
    LocalResponse::send(connection, status,
                        HealthNative::stampSignIn(body, !vendors.empty(), vendors), options);
}

void StaticServer::handleHealth(const std::shared_ptr<LocalConnection>& connection,
                                const LocalRequest& request, const std::string&) {
    // These checks run before the path is read or the sidecar is called, so a refused request
    // causes no traffic to the sidecar.
    if (healthClosed(settings_.app.flags)) return refuseHealth(*connection, 503, "qa-isolated");
    if (!ownsListener_) return refuseHealth(*connection, 403, "forbidden");
    if (!healthDoorAllows(request.headers, pageSecret_, port()))
        return refuseHealth(*connection, 403, "forbidden");
    // Read from the raw target, so that what is checked is what is sent on.
    HealthPagePath path = HealthPagePath::read(request.path);
    switch (path.kind) {
        case HealthPagePath::Kind::refused:
            return refuseHealth(*connection, 404, "not found");
        case HealthPagePath::Kind::native:
            return nativeHealthOperation(connection, request, path.action, path.vendor);
        case HealthPagePath::Kind::forward:
            break;
    }
    // The callback holds its own reference to the life flag and so can test it after the server is
    // gone. It must do so before touching any member through this; a dead server leaves only
    // closing the connection.
    auto life = healthLife_;
    healthCall(request.method, path.target, request.body,
               [this, life, connection](int status, std::string body) {
                   if (!life->alive) return connection->cancel();
                   healthReply(*connection, status, std::move(body));
               });
}

// Works in two steps: the sidecar's current status is fetched first, and the native operation
// starts only if its "gen" still equals the page's "expectGen".
void StaticServer::nativeHealthOperation(const std::shared_ptr<LocalConnection>& connection,
                                         const LocalRequest& request, const std::string& action,
                                         const std::string& vendor) {
    SendOptions json;
    json.contentType = "application/json";
    json.noStore = true;
    // With exceptions turned off, malformed JSON yields a discarded value that is not an object,
    // so it ends in the 400 below.
    Json body = Json::parse(request.body, nullptr, false);
    // The order matters: the body is indexed only once it is known to be an object with that key.
    // An expectGen of 3 passes, while "3" and 3.0 are refused.
    if (request.method != "POST" || !isVendor(vendor) || !body.is_object() ||
        !body.contains("expectGen") || !body["expectGen"].is_number_integer())
        return healthReply(*connection, 400, "{}");
    const std::int64_t expectGen = body["expectGen"].get<std::int64_t>();

    auto life = healthLife_;
    healthCall("GET", "/api/health-data/status", "",
               [this, life, connection, action, vendor, expectGen](int status, std::string state) {
                   if (!life->alive) return connection->cancel();
                   if (status != 200) return healthReply(*connection, status, std::move(state));
                   Json parsed = Json::parse(state, nullptr, false);
                   // If the page sent expectGen 4 and the sidecar now reports gen 5, this is false
                   // and the page gets 409 with the current state. A missing or non-integer gen
                   // counts as a mismatch too.
                   const bool sameGen = parsed.is_object() && parsed.contains("gen") &&
                                        parsed["gen"].is_number_integer() &&
                                        parsed["gen"].get<std::int64_t>() == expectGen;
                   if (!sameGen) return healthReply(*connection, 409, std::move(state));
                   // The native operation may finish long after this callback, so its reply tests
                   // the life flag again for itself.
                   HealthNative::Reply reply = [this, life, connection](int code, std::string out) {
                       if (!life->alive) return connection->cancel();
                       healthReply(*connection, code, std::move(out));
                   };
                   if (action == "connect") {
                       auto vendors = healthNative_->signInVendors();
                       if (std::find(vendors.begin(), vendors.end(), vendor) == vendors.end())
                           return healthReply(*connection, 409, std::move(state));
                       healthNative_->connect(vendor, expectGen, std::move(reply));
                   } else if (action == "cancel") {
                       // Any action other than connect and cancel falls through to disconnect, so
                       // a new action needs its own branch ahead of that one.
                       healthNative_->cancel(vendor, expectGen, std::move(reply));
                   } else {
                       healthNative_->disconnect(vendor, expectGen, std::move(reply));
                   }
               });
}

void StaticServer::healthCall(const std::string& method, const std::string& path, std::string body,
                              std::function<void(int, std::string)> completion) {
    // The path is appended to the URL unescaped, so it is checked before anything is signed or
    // sent. The completion then runs at once, inside this call, with an empty body.
    if (!plainTarget(path)) return completion(503, "");
    HttpRequest out;
    out.method = method;
    out.url = "http://127.0.0.1:" + std::to_string(settings_.app.healthPort) + path;
    out.timeout = settings_.sidecar.callTimeout;
    out.followRedirects = false;
    // Signed before the body is moved into the request below, since the proof covers method, path
    // and body.
    std::string proof = healthProof_->sign(method, path, body);
    out.headers = {{"Content-Type", "application/json"}, {"X-Tovren-Proxy", proof}};
    out.body = std::move(body);
    auto life = healthLife_;
    // A raw pointer into the server, so the callback may use it only after the life flag has been
    // found true.
    HealthSidecarProof* proofs = healthProof_.get();
    healthHttp_->send(std::move(out), [life, proofs, proof = std::move(proof),
                                       completion = std::move(completion)](HttpResult result) {
        if (!life->alive || !result.ok()) return completion(503, sidecarUnavailable);
        const HttpResponse& answer = *result.response;
        auto header = answer.headers.find("x-tovren-proof");
        const std::string given = header == answer.headers.end() ? "" : header->second;
        // The expected value is computed from this request's proof plus the status and body
        // received, which ties the answer to this one call. A missing header is compared as an
        // empty string. Whatever passes is handed on with its own status, so a verified 404 stays
        // a 404.
        if (!constantTimeEqual(given, proofs->response(proof, answer.status, answer.body)))
            return completion(503, sidecarUnavailable);
        completion(answer.status, answer.body);
    });
}

void StaticServer::awaitHealthSidecar() {
    // A set handle means a poll is already running, and a second call must not reset its count.
    // Once the poll has succeeded or run out, the handle is empty and a new call starts again from
    // zero.
    if (healthStartup_) return;
    healthPolls_ = 0;
    pollHealthSidecar();
}

// One firing of the readiness poll, on the server's queue: a status request
// now and the next firing one interval later, until a verified 200 arrives or
// the limit is reached.
void StaticServer::pollHealthSidecar() {
    if (hub_->stopped()) return;
    // Counted before the test: with a limit of 3, firings 1 to 3 each send a request, and the
    // fourth clears the handle and stops.
    if (++healthPolls_ > settings_.sidecar.pollLimit) {
        healthStartup_.reset();
        return;
    }
    auto hub = hub_;
    auto life = healthLife_;
    // The next firing is scheduled before the request goes out, so a slow or lost answer does not
    // hold up the poll, and the handle is already set when a good answer comes to cancel it.
    healthStartup_ = queue_->asyncAfter(settings_.sidecar.pollInterval, [this, hub] {
        if (!hub->stopped() && healthStartup_) pollHealthSidecar();
    });
    healthCall("GET", "/api/health-data/status", "", [this, hub, life](int status, std::string) {
        if (status != 200) return;
        // The handle belongs to the server's queue, so the answer is taken there before touching
        // it. Both stop conditions are tested again because the server may have gone in the
        // meantime.
        hub->post([this, hub, life] {
            if (!life->alive || hub->stopped()) return;
            // Requests can overlap, so an earlier answer may already have cleared the handle;
            // presence is still reported in that case.
            if (healthStartup_) {
                healthStartup_->cancel();
                healthStartup_.reset();
            }
            healthNative_->reportPresence();
        });
    });
}

void StaticServer::nativeHealthFetch(const std::shared_ptr<LocalConnection>& connection,
                                     const LocalRequest& request) {
    if (healthClosed(settings_.app.flags)) return refuseHealth(*connection, 503, "qa-isolated");
    auto forbidden = [&] { refuseHealth(*connection, 403, "forbidden"); };
    if (!ownsListener_ || request.method != "POST") return forbidden();
    if (headerOf(request.headers, "host") != "127.0.0.1:" + std::to_string(port()))
        return forbidden();
    // Browsers attach Origin to POST requests, so its mere presence, whatever the value, rules the
    // caller out.
    if (request.headers.count("origin")) return forbidden();
    const std::string proof = headerOf(request.headers, "x-tovren-proxy").value_or("");
    // The proof is checked over the raw path and body, before any of the body is parsed.
    if (!healthProof_->verify(proof, request.method, request.path, request.body))
        return forbidden();

    Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("vendor") || !body["vendor"].is_string() ||
        !body.contains("endpoint") || !body["endpoint"].is_string() || !body.contains("query") ||
        !body["query"].is_object())
        return forbidden();
    std::map<std::string, std::string> query;
    for (const auto& [name, value] : body["query"].items()) {
        // One non-string value refuses the whole request: {"n":"5"} passes, {"n":5} does not.
        if (!value.is_string()) return forbidden();
        query.emplace(name, value.get<std::string>());
    }

    auto life = healthLife_;
    HealthSidecarProof* proofs = healthProof_.get();
    healthNative_->fetch(
        body["vendor"].get<std::string>(), body["endpoint"].get<std::string>(), query,
        [life, proofs, proof, connection](const Json& result) {
            if (!life->alive) return connection->cancel();
            std::string out;
            try {
                out = result.dump();
            } catch (const Json::exception&) {
                // Not writable as JSON (invalid UTF-8): an empty body.
            }
            SendOptions options;
            options.contentType = "application/json";
            options.noStore = true;
            // The proof must be computed before the body is moved out on the next line. It covers
            // the text actually sent, including the empty one left when dumping fails.
            options.extraHeaders = {{"X-Tovren-Proof", proofs->response(proof, 200, out)}};
            LocalResponse::send(*connection, 200, std::move(out), options);
        });
}

void StaticServer::stopHealthCalls() {
    if (!healthLife_) return;
    // The flag falls before the client is destroyed, so a completion that runs during or after the
    // teardown sees a dead server. healthCall needs the client and must not be called after this.
    healthLife_->alive = false;
    healthHttp_.reset();
}

void StaticServer::stopHealth() {
    // The poll handle is used on the queue only, so it is cleared there, and sync waits until that
    // is done. No further firing can then poll the sidecar while it is being shut down.
    queue_->sync([this] {
        if (healthStartup_) healthStartup_->cancel();
        healthStartup_.reset();
    });
    healthNative_->stop();
    healthChild_->terminate();
}

}  // namespace tovren

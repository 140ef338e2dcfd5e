/*
 * Stands between the page, the native health service and the sidecar, and signs and checks what
 * passes between server and sidecar. A page request enters at route(), which forwards it with
 * call() or hands it to nativeOperation(); results come back through answer(). The sidecar's own
 * requests enter at nativeFetch(). start() hooks up the native service and, when wanted, launches
 * the sidecar, after which a poll waits for its first verified answer. Completions can outlive the
 * object, so they hold the shared life_ flag and read it before touching members.
 */
#include "server/HealthRoutes.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "health/HealthNative.h"
#include "server/HealthPagePath.h"
#include "server/HealthSidecarProcess.h"
#include "server/HealthSidecarProof.h"
#include "server/http/LocalConnection.h"
#include "server/http/LocalRequest.h"
#include "server/http/LocalResponse.h"
#include "server/http/SidecarCredential.h"
#include "server/http/TcpConnection.h"
#include "settings/AppSettings.h"
#include "guards/LocalRequestGuard.h"
#include "support/Crypto.h"
#include "support/HttpClient.h"
#include "support/SerialQueue.h"

namespace tovren {

namespace {

// The answer for a sidecar that cannot be reached; when it is known why,
// with that reason for the page beside the code.
std::string sidecarUnavailable(const HealthSidecarProcess& child) {
    Json body = {{"error", "sidecar-unavailable"}};
    if (auto reason = child.unavailableReason()) body["reason"] = *reason;
    return body.dump();
}

// The lookup is exact and callers pass lower-case names, so the map's keys must be in lower case
// too.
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
    // The target is appended straight after the port, so the leading slash keeps the two apart:
    // with port 8080, a target of "1/x" would otherwise read as port 80801.
    if (target.empty() || target.front() != '/') return false;
    for (unsigned char c : target)
        if (c <= 0x20 || c >= 0x7f) return false;
    return true;
}

// Only an isolated run without the health flag closes these routes. This is the exact opposite of
// HealthSidecarProcess::wanted(), so the two conditions must change together.
bool healthClosed(const LaunchFlags& flags) { return flags.isolated && !flags.health; }

// The door of the page's health routes: the page's secret in
// "x-tovren-page", this server's host and origin.
bool healthDoorAllows(const std::map<std::string, std::string>& headers,
                      const std::string& pageSecret, unsigned short port) {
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

constexpr std::size_t sidecarTokenLength = 64;

// The health service of this run: tokens in memory in an isolated test run,
// the sign-in browser of a health test run, the auth service's key from the
// build unless the settings carry one.
HealthNativeSettings nativeSettings(HealthNativeSettings health, const AppSettings& app) {
    const LaunchFlags& flags = app.flags;
    // The flags only switch settings on and never clear them, and a browser or key already set in
    // the settings wins.
    if (flags.isolated) health.isolated = true;
    if (flags.isolated && flags.health) health.qaHealth = true;
    if (!health.qaAuthBrowser) health.qaAuthBrowser = app.qaAuthBrowser;
    if (health.authServiceKey.empty()) health.authServiceKey = healthAuthServiceKey();
    return health;
}

}  // namespace

HealthRoutes::HealthRoutes(SerialQueue& queue, std::shared_ptr<ConnectionHub> hub,
                           const ServerSettings& settings, std::string pageSecret,
                           const std::string& sidecarToken)
    : queue_(queue),
      hub_(std::move(hub)),
      flags_(settings.app->flags),
      port_(settings.app->port),
      healthPort_(settings.app->healthPort),
      sidecar_(settings.sidecar),
      pageSecret_(std::move(pageSecret)),
      native_(std::make_unique<HealthNative>(nativeSettings(settings.health, *settings.app))),
      // The proof needs a well-formed token even when the one passed is not.
      proof_(std::make_unique<HealthSidecarProof>(
          sidecarToken.size() == sidecarTokenLength ? sidecarToken : SidecarCredential::make())),
      child_(std::make_unique<HealthSidecarProcess>(settings.app, settings.sidecar)),
      life_(std::make_shared<Life>()),
      http_(std::make_unique<HttpClient>()) {}

HealthRoutes::~HealthRoutes() { stopCalls(); }

void HealthRoutes::start() {
    auto hub = hub_;
    // The relay holds the hub by shared pointer, so it can ask stopped() before it touches this
    // object. A change that cannot be written as compact JSON goes out with an empty body.
    native_->changed = [this, hub](const Json& change, HealthNative::Reply reply) {
        std::string body = json::compact(change).value_or("");
        hub->post([this, hub, body = std::move(body), reply = std::move(reply)]() mutable {
            if (hub->stopped()) return;
            call("POST", "/api/health-data/vendor-changed", std::move(body), std::move(reply));
        });
    };
    if (HealthSidecarProcess::wanted(flags_)) {
        // HealthSidecarProcess runs this callback on its worker thread, hence the post before any
        // poll state is touched.
        child_->start(proof_->token(), [this, hub] {
            hub->post([this, hub] {
                if (!hub->stopped()) awaitSidecar();
            });
        });
    }
}

void HealthRoutes::answer(LocalConnection& connection, int status, std::string body) const {
    auto vendors = native_->signInVendors();
    SendOptions options;
    options.contentType = "application/json";
    options.noStore = true;
    LocalResponse::send(connection, status,
                        HealthNative::stampSignIn(body, !vendors.empty(), vendors), options);
}

void HealthRoutes::route(const std::shared_ptr<LocalConnection>& connection,
                         const LocalRequest& request, bool ownsListener) {
    // The order decides the answer: a closed run says 503 to everyone, and only then do ownership
    // and the door give 403. The path is read last, so a caller the door turns away gets the same
    // 403 for every path.
    if (healthClosed(flags_)) return refuseHealth(*connection, 503, "qa-isolated");
    if (!ownsListener) return refuseHealth(*connection, 403, "forbidden");
    if (!healthDoorAllows(request.headers, pageSecret_, port_))
        return refuseHealth(*connection, 403, "forbidden");
    // Read from the raw target, so that what is checked is what is sent on.
    HealthPagePath path = HealthPagePath::read(request.path);
    switch (path.kind) {
        case HealthPagePath::Kind::refused:
            return refuseHealth(*connection, 404, "not found");
        case HealthPagePath::Kind::native:
            return nativeOperation(connection, request, path.action, path.vendor);
        case HealthPagePath::Kind::forward:
            break;
    }
    auto life = life_;
    call(request.method, path.target, request.body,
         [this, life, connection](int status, std::string body) {
             if (!life->alive) return connection->cancel();
             answer(*connection, status, std::move(body));
         });
}

void HealthRoutes::nativeOperation(const std::shared_ptr<LocalConnection>& connection,
                                   const LocalRequest& request, const std::string& action,
                                   const std::string& vendor) {
    SendOptions json;
    json.contentType = "application/json";
    json.noStore = true;
    // Parsing without exceptions turns malformed text into a discarded value, which is_object()
    // rejects below. The checks run left to right, so expectGen is looked up only in an object
    // that has it.
    Json body = Json::parse(request.body, nullptr, false);
    if (request.method != "POST" || !isVendor(vendor) || !body.is_object() ||
        !body.contains("expectGen") || !body["expectGen"].is_number_integer())
        return answer(*connection, 400, "{}");
    const std::int64_t expectGen = body["expectGen"].get<std::int64_t>();

    auto life = life_;
    // The generation is compared with a fresh status before anything changes. If the page acted on
    // generation 7 and the sidecar now reports 8, the page gets 409 with the current state and no
    // operation runs; a status without an integer gen counts as a mismatch too.
    call("GET", "/api/health-data/status", "",
         [this, life, connection, action, vendor, expectGen](int status, std::string state) {
             if (!life->alive) return connection->cancel();
             if (status != 200) return answer(*connection, status, std::move(state));
             Json parsed = Json::parse(state, nullptr, false);
             const bool sameGen = parsed.is_object() && parsed.contains("gen") &&
                                  parsed["gen"].is_number_integer() &&
                                  parsed["gen"].get<std::int64_t>() == expectGen;
             if (!sameGen) return answer(*connection, 409, std::move(state));
             HealthNative::Reply reply = [this, life, connection](int code, std::string out) {
                 if (!life->alive) return connection->cancel();
                 answer(*connection, code, std::move(out));
             };
             if (action == "connect") {
                 // Only connect needs a vendor that can sign in now; cancel and disconnect still
                 // go ahead for one that is not on this list.
                 auto vendors = native_->signInVendors();
                 if (std::find(vendors.begin(), vendors.end(), vendor) == vendors.end())
                     return answer(*connection, 409, std::move(state));
                 native_->connect(vendor, expectGen, std::move(reply));
             } else if (action == "cancel") {
                 native_->cancel(vendor, expectGen, std::move(reply));
             } else {
                 native_->disconnect(vendor, expectGen, std::move(reply));
             }
         });
}

void HealthRoutes::call(const std::string& method, const std::string& path, std::string body,
                        std::function<void(int, std::string)> completion) {
    if (!plainTarget(path)) return completion(503, "");
    HttpRequest out;
    out.method = method;
    out.url = "http://127.0.0.1:" + std::to_string(healthPort_) + path;
    out.timeout = sidecar_.callTimeout;
    // The proof is made for this one method, path and body, so it would not fit the request a
    // redirect leads to.
    out.followRedirects = false;
    // Signing reads the body, so it comes before the body is moved into the request.
    std::string proof = proof_->sign(method, path, body);
    out.headers = {{"Content-Type", "application/json"}, {"X-Tovren-Proxy", proof}};
    out.body = std::move(body);
    auto life = life_;
    HealthSidecarProof* proofs = proof_.get();
    const HealthSidecarProcess* child = child_.get();
    http_->send(std::move(out), [life, proofs, child, proof = std::move(proof),
                                 completion = std::move(completion)](HttpResult result) {
        // The flag comes first: once it is down, the raw pointers to proof_ and child_ may be
        // stale, so no reason is looked up and a fixed body is used.
        if (!life->alive) return completion(503, R"({"error":"sidecar-unavailable"})");
        if (!result.ok()) return completion(503, sidecarUnavailable(*child));
        const HttpResponse& answer = *result.response;
        auto header = answer.headers.find("x-tovren-proof");
        const std::string given = header == answer.headers.end() ? "" : header->second;
        // The answer is checked against this call's proof, the status and the body together. A
        // missing header compares as an empty string, and on a mismatch the answer is dropped and
        // reported like an unreachable sidecar.
        if (!constantTimeEqual(given, proofs->response(proof, answer.status, answer.body)))
            return completion(503, sidecarUnavailable(*child));
        completion(answer.status, answer.body);
    });
}

void HealthRoutes::awaitSidecar() {
    // A handle in startup_ means a round is under way, and a second start must not reset its
    // count.
    if (startup_) return;
    polls_ = 0;
    ready_ = false;
    pollSidecar();
}

// One firing of the readiness poll, on the server's queue: a status request
// now and the next firing one interval later, until a verified 200 arrives or
// the limit is reached.
void HealthRoutes::pollSidecar() {
    if (hub_->stopped()) return;
    // With a limit of 3, firings one to three each send a request and the fourth gives up, so the
    // last request has a full interval to be answered. A ready answer that comes later is still
    // accepted, because ready_ is then still false.
    if (++polls_ > sidecar_.pollLimit) {
        startup_.reset();
        if (sidecar_.pollGaveUp) sidecar_.pollGaveUp();
        return;
    }
    auto hub = hub_;
    auto life = life_;
    startup_ = queue_.asyncAfter(sidecar_.pollInterval, [this, hub] {
        if (!hub->stopped() && startup_) pollSidecar();
    });
    // Requests can overlap when an answer takes longer than the interval; anything but 200 is
    // ignored and left to the next firing.
    call("GET", "/api/health-data/status", "", [this, hub, life](int status, std::string) {
        if (status != 200) return;
        hub->post([this, hub, life] {
            if (!life->alive || hub->stopped() || ready_) return;
            ready_ = true;
            if (startup_) {
                startup_->cancel();
                startup_.reset();
            }
            native_->reportPresence();
        });
    });
}

void HealthRoutes::nativeFetch(const std::shared_ptr<LocalConnection>& connection,
                               const LocalRequest& request, bool ownsListener) {
    if (healthClosed(flags_)) return refuseHealth(*connection, 503, "qa-isolated");
    auto forbidden = [&] { refuseHealth(*connection, 403, "forbidden"); };
    if (!ownsListener || request.method != "POST") return forbidden();
    if (headerOf(request.headers, "host") != "127.0.0.1:" + std::to_string(port_))
        return forbidden();
    // Browsers send Origin with a POST, so its presence alone is enough to refuse, whatever its
    // value.
    if (request.headers.count("origin")) return forbidden();
    const std::string proof = headerOf(request.headers, "x-tovren-proxy").value_or("");
    // Verified over the raw body before parsing, so the JSON below is read only from a body the
    // proof covers.
    if (!proof_->verify(proof, request.method, request.path, request.body)) return forbidden();

    Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("vendor") || !body["vendor"].is_string() ||
        !body.contains("endpoint") || !body["endpoint"].is_string() || !body.contains("query") ||
        !body["query"].is_object())
        return forbidden();
    std::map<std::string, std::string> query;
    // Each value has to be a string: {"limit":"5"} passes, while {"limit":5} refuses the whole
    // request.
    for (const auto& [name, value] : body["query"].items()) {
        if (!value.is_string()) return forbidden();
        query.emplace(name, value.get<std::string>());
    }

    auto life = life_;
    HealthSidecarProof* proofs = proof_.get();
    native_->fetch(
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
            // The answer's proof builds on the request's proof and covers the very bytes sent, so
            // it is made after the dump and before the body is moved away.
            options.extraHeaders = {{"X-Tovren-Proof", proofs->response(proof, 200, out)}};
            LocalResponse::send(*connection, 200, std::move(out), options);
        });
}

void HealthRoutes::stopCalls() {
    if (!life_) return;
    // The flag falls before the client goes, so completions run by its destruction already see it.
    // call() uses http_, so no sidecar call may begin after this.
    life_->alive = false;
    http_.reset();
}

void HealthRoutes::stop() {
    // startup_ belongs to the queue, so it is cancelled there, before the services stop.
    queue_.sync([this] {
        if (startup_) startup_->cancel();
        startup_.reset();
    });
    native_->stop();
    child_->terminate();
}

}  // namespace tovren

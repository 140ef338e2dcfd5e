/*
 * Sets up and tears down the health service and holds what its other operations share:
 * configuration, the installation identifier, HTTP and token refresh. A refresh goes through auth
 * to request, which blocks until the answer is in, and then through tokens, which checks the
 * answer; the result is stored only if the vendor's generation has not moved. Failures leave as
 * exceptions, mostly HealthNativeError codes that callers turn into statuses. Because requests
 * block, they belong on a queue, as fetch does it. lock_ guards the sign-in under way, and
 * lifeline_ makes late callbacks harmless.
 */
#include "health/HealthNative.h"

#include <cmath>
#include <future>
#include <nlohmann/json.hpp>
#include <set>

#include "health/HealthKeychain.h"
#include "health/HealthNativeError.h"
#include "health/HealthOAuthListener.h"
#include "health/HealthVendorOperations.h"
#include "health/HealthWipeableTokens.h"
#include "health/QAHealthTokenStore.h"
#include "support/Clock.h"
#include "support/Crypto.h"
#include "support/HttpClient.h"
#include "support/Json.h"
#include "support/Queue.h"
#include "support/SerialQueue.h"
#include "support/Url.h"

namespace tovren {
namespace {

using Code = HealthNativeError::Code;

// The limit given to the client for each answer body, 2097152 bytes.
constexpr std::size_t kMaxAnswerBytes = 2 * 1024 * 1024;

bool isLoopbackHost(const std::string& host) {
    return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]";
}

// A test base is used only on the loopback and without credentials.
std::optional<std::string> loopbackBase(const std::optional<std::string>& base) {
    if (!base) return std::nullopt;
    auto parts = splitUrl(*base);
    if (!parts || !parts->hasAuthority || !isLoopbackHost(parts->host) || parts->user ||
        parts->password)
        return std::nullopt;
    return *base;
}

}  // namespace

HealthNative::HealthNative(HealthNativeSettings settings)
    : settings_(std::move(settings)),
      lifeline_(std::make_shared<Lifeline>()),
      operations_(std::make_unique<HealthVendorOperations>()),
      session_(std::make_unique<HttpClient>()),
      control_(std::make_unique<SerialQueue>("health.control")),
      callbackQueue_(std::make_unique<SerialQueue>("health.callback")) {
    // A store given in the settings wins. Without one, an isolated run gets the QA store and a
    // normal run the keychain.
    store_ = settings_.store;
    if (!store_) {
        if (settings_.isolated)
            store_ = std::make_shared<QAHealthTokenStore>();
        else
            store_ = std::make_shared<HealthKeychain>();
    }
    ephemeralInstallIdentifier_ = settings_.installIdentifierForTests;
    // With this value set, installIdentifier returns before it touches the keychain, so an
    // isolated run neither reads nor creates the real identifier.
    if (!ephemeralInstallIdentifier_ && settings_.isolated)
        ephemeralInstallIdentifier_ = random(32);
    if (!settings_.openAuthorization) {
        // Worked out once and captured by value, so the function does not refer back to this
        // object.
        const AuthorizationBrowser browser =
            authorizationBrowser(settings_.isolated && settings_.qaHealth, settings_.qaAuthBrowser);
        settings_.openAuthorization = [browser](const std::string& url) {
            openAuthorizationURL(url, browser);
        };
    }
}

// The order matters: first guarded callbacks are switched off, then the open sign-in is closed,
// and last the queues are drained, since their work uses the members.
HealthNative::~HealthNative() {
    {
        // Completions held elsewhere (the change hook, the listeners) do
        // nothing from here on.
        std::lock_guard guard(lifeline_->mutex);
        lifeline_->alive = false;
    }
    std::optional<Flow> flow;
    {
        std::lock_guard guard(lock_);
        flow.swap(flow_);
    }
    if (flow) flow->listener->close();
    // Let the queued work finish while everything it uses still exists.
    control_->sync([] {});
    for (const auto& vendor : vendors()) {
        std::promise<void> done;
        // The marker may hold a reference to done because the wait below outlasts it.
        operations_->run(vendor, [&done] { done.set_value(); });
        done.get_future().wait();
    }
    callbackQueue_->sync([] {});
}

const std::vector<std::string>& HealthNative::vendors() {
    static const std::vector<std::string> list{"whoop", "oura"};
    return list;
}

// The wrapper shares ownership of the lifeline, so it may be called after this object is gone. The
// mutex is held while the work runs, which makes the destructor wait for work in progress.
std::function<void()> HealthNative::guarded(std::function<void()> work) const {
    return [lifeline = lifeline_, work = std::move(work)] {
        std::lock_guard guard(lifeline->mutex);
        if (lifeline->alive) work();
    };
}

// Seconds since the epoch, from the clock in the settings if there is one, so that tests can set
// the time that expiry is measured against.
double HealthNative::now() const {
    Clock& clock = settings_.clock ? *settings_.clock : SystemClock::shared();
    auto since = clock.now().time_since_epoch();
    return std::chrono::duration<double>(since).count();
}

// Without a main queue the work runs at once, on the caller's thread and before this returns.
void HealthNative::onMain(std::function<void()> work) {
    if (settings_.mainQueue)
        settings_.mainQueue->async(std::move(work));
    else
        work();
}

// ---- configuration

std::optional<std::string> HealthNative::authBase() const {
    if (settings_.authBaseForTests) return loopbackBase(settings_.authBaseForTests);
    if (!settings_.authURL) return std::nullopt;
    auto parts = splitUrl(*settings_.authURL);
    if (!parts || parts->scheme != "https" || !settings_.authURL->starts_with("https:") ||
        !parts->hasAuthority)
        return std::nullopt;
    return *settings_.authURL;
}

std::optional<std::string> HealthNative::vendorBase() const {
    return loopbackBase(settings_.vendorBaseForTests);
}

std::vector<std::string> HealthNative::signInVendors() const {
    // Without a usable auth service no sign-in can be completed, so none is offered.
    if (!authBase()) return {};
    return settings_.signInVendors;
}

// No setting means all vendors, but a faulty one means none: a value that is not an array, an
// unknown id or a repeated id empties the whole list. ["oura","whoop"] keeps its order;
// ["whoop","whoop"] gives nothing.
std::vector<std::string> HealthNative::signInVendorIDs(const Json* setting) {
    if (!setting) return vendors();
    if (!setting->is_array()) return {};
    std::vector<std::string> list;
    std::set<std::string> seen;
    for (const Json& item : *setting) {
        auto id = json::asString(item);
        if (!id || (*id != "whoop" && *id != "oura") || !seen.insert(*id).second) return {};
        list.push_back(*id);
    }
    return list;
}

std::string HealthNative::random(std::size_t count) {
    auto bytes = secureRandomBytes(count);
    // The generator does not fail on Linux; should it, no guessable value
    // may stand in for a state or verifier.
    if (!bytes) throw std::runtime_error("health: the secure random generator failed");
    return base64UrlEncode(*bytes);
}

// Returns the identifier fixed for this object if there is one, otherwise the stored one, and
// creates it on first use. A keychain failure is thrown to the caller.
std::string HealthNative::installIdentifier() {
    if (ephemeralInstallIdentifier_) return *ephemeralInstallIdentifier_;
    // A store of another kind has no place for the identifier, so a keychain object of its own is
    // used; it holds no state and costs nothing to make.
    auto* keychain = dynamic_cast<HealthKeychain*>(store_.get());
    HealthKeychain fallback;
    HealthKeychain& items = keychain ? *keychain : fallback;
    // Held from the first read to the write, so two threads of this object cannot each create an
    // identifier.
    std::lock_guard guard(installLock_);
    if (auto existing = items.readData(HealthKeychain::installAccount)) return *existing;
    std::string fresh = random(32);
    // Another copy of the application may have written one meanwhile.
    if (auto existing = items.readData(HealthKeychain::installAccount)) return *existing;
    items.writeData(HealthKeychain::installAccount, fresh);
    return fresh;
}

// ---- HTTP

HealthNative::Answer HealthNative::request(const std::string& url, const std::string& method,
                                           const Json* object,
                                           const std::optional<std::string>& token) {
    // Set at the end of stop; from then on no request goes out.
    if (finished_) throw HealthNativeError(Code::authService);
    HttpRequest request;
    request.method = method;
    request.url = url;
    request.timeout = settings_.requestTimeout;
    // A redirect is not followed but comes back as a 3xx status, refused below as a bad answer, so
    // the credentials are not carried to another address.
    request.followRedirects = false;
    request.maxBodyBytes = kMaxAnswerBytes;
    if (object) {
        auto body = json::compact(*object);
        if (!body) throw std::runtime_error("health: the request body cannot be written as JSON");
        request.body = std::move(*body);
        request.headers.emplace_back("Content-Type", "application/json");
    }
    // A token marks a vendor request, which carries neither the service key nor the installation
    // identifier. Those go with requests to the auth service.
    if (token) {
        request.headers.emplace_back("Authorization", "Bearer " + *token);
    } else {
        if (!settings_.authServiceKey.empty()) {
            request.headers.emplace_back("apikey", settings_.authServiceKey);
            request.headers.emplace_back("Authorization", "Bearer " + settings_.authServiceKey);
        }
        request.headers.emplace_back("X-Tovren-Install", installIdentifier());
    }

    // Shared with the callback because this function may give up first; a late answer then still
    // finds a live promise.
    auto box = std::make_shared<std::promise<HttpResult>>();
    auto result = box->get_future();
    session_->send(std::move(request), [box](HttpResult r) { box->set_value(std::move(r)); });
    // One second more than the client's own limit, so that its time-out normally arrives first.
    // With a limit of 10 seconds the wait ends after 11.
    if (result.wait_for(settings_.requestTimeout + std::chrono::seconds(1)) !=
        std::future_status::ready)
        throw HealthNativeError(Code::authService);
    HttpResult answer = result.get();
    if (!answer.ok()) throw HealthNativeError(Code::authService);
    int status = answer.response->status;
    // Other statuses, 4xx and 5xx included, are returned as answers: fetchWork needs to see the
    // 401.
    if (status >= 300 && status <= 399) throw HealthNativeError(Code::badAnswer);
    return Answer{status, std::move(answer.response->headers), std::move(answer.response->body)};
}

// Posts an object to the auth service and returns the object it answers with. The "error" member
// is looked at before the status, so a 400 with "invalid_grant" becomes invalidGrant, while a 400
// with an unknown text becomes authService.
Json HealthNative::auth(const std::string& path, const Json& object) {
    auto base = authBase();
    if (!base) throw HealthNativeError(Code::authService);
    std::string url = *base;
    if (!url.ends_with("/")) url += "/";
    url += path;
    Answer answer = request(url, "POST", &object, std::nullopt);
    auto parsed = json::parse(answer.body);
    if (!parsed) throw std::runtime_error("health: the auth service's answer is not JSON");
    if (!parsed->is_object()) throw HealthNativeError(Code::badAnswer);
    if (const Json* error = json::member(*parsed, "error")) {
        auto text = json::asString(*error);
        if (text == "member_limit") throw HealthNativeError(Code::memberLimit);
        if (text == "invalid_grant") throw HealthNativeError(Code::invalidGrant);
    }
    if (answer.status != 200) throw HealthNativeError(Code::authService);
    return *parsed;
}

// Builds the token record from an answer or throws badAnswer; previous is null when there are no
// earlier tokens to fall back on.
HealthTokens HealthNative::tokens(const Json& answer, const std::vector<std::string>& requested,
                                  const HealthTokens* previous) {
    auto text = [&](const char* key) -> std::optional<std::string> {
        const Json* value = json::member(answer, key);
        return value ? json::asString(*value) : std::nullopt;
    };
    auto access = text("accessToken");
    if (!access || access->empty()) throw HealthNativeError(Code::badAnswer);
    auto refreshToken = text("refreshToken");
    // An answer may leave the refresh token out, and the earlier one then stays in use. An empty
    // one is not replaced but refused.
    if (!refreshToken && previous) refreshToken = previous->refreshToken;
    if (!refreshToken || refreshToken->empty()) throw HealthNativeError(Code::badAnswer);
    const Json* expiresInValue = json::member(answer, "expiresIn");
    auto expiresIn = expiresInValue ? json::asNumber(*expiresInValue) : std::nullopt;
    // Written as a negation so that NaN is refused along with zero and negative values.
    if (!expiresIn || !(*expiresIn > 0)) throw HealthNativeError(Code::badAnswer);
    // Read once, so expiry and issue time agree: at 1000 with expiresIn 3600 the token expires at
    // 4600.
    double at = now();
    std::string scope;
    if (auto given = text("scope")) {
        scope = *given;
    } else {
        // Without a scope in the answer, the requested ones are taken as granted and joined with
        // single spaces.
        for (std::size_t i = 0; i < requested.size(); ++i) scope += (i ? " " : "") + requested[i];
    }
    return HealthTokens{*access, *refreshToken, at + *expiresIn, scope, at};
}

// Exchanges the refresh token for new tokens and, with persist, stores them. Throws stale if the
// vendor's generation moved meanwhile, and the new tokens are then not stored.
HealthTokens HealthNative::refresh(const std::string& vendor, const HealthTokens& current,
                                   std::int64_t gen, bool persist) {
    Json answer = auth("refresh", Json{{"vendor", vendor}, {"refreshToken", current.refreshToken}});
    std::vector<std::string> requested;
    // Splits the scope at spaces and skips empty pieces: "a  b" gives "a" and "b", and an empty
    // scope gives none.
    for (std::size_t start = 0; start <= current.scope.size();) {
        std::size_t end = current.scope.find(' ', start);
        if (end == std::string::npos) end = current.scope.size();
        if (end > start) requested.push_back(current.scope.substr(start, end - start));
        start = end + 1;
    }
    HealthTokens fresh = tokens(answer, requested, &current);
    HealthWipeableTokens copies(fresh.accessToken, fresh.refreshToken, "refresh",
                                settings_.onSecretWipe);
    operations_->check(vendor, gen, !persist);
    if (persist) {
        bool stored = false;
        // Generation and block are tested again under the lock that also covers the write, since
        // either may change after the check above. The return leaves only the lambda; stored then
        // stays false and the stale error follows.
        operations_->withLock([&](HealthVendorOperations::Locked& ops) {
            if (ops.generation(vendor) != gen || ops.blocked(vendor)) return;
            store_->write(vendor, fresh);
            stored = true;
        });
        if (!stored) throw HealthNativeError(Code::stale);
    }
    copies.wipe();
    return fresh;
}

}  // namespace tovren

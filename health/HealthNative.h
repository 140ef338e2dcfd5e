#pragma once
// The native health service: signs the person in with the health vendors
// (WHOOP "whoop", Oura "oura") through the maker's auth service and a loopback
// redirect, keeps their tokens, refreshes them, revokes them, and fetches
// allow-listed vendor data for the health sidecar.
//
// Threads: every network wait happens on the service's own queues
// ("health.control" for sign-in set-up, "health.whoop" and "health.oura" for
// each vendor's work), never on the caller's. The entry points return at once
// and answer through their completion. Lock order: the service's lock
// before the vendor operations' lock or a listener's lock.
//
// The service never answers the page about a vendor's state itself: it hands
// each change to `changed`, which the local server installs once, before any
// vendor work starts, and which posts the change to the health sidecar.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "health/HealthNativeSettings.h"
#include "health/HealthTokens.h"

namespace tovren {

using Json = nlohmann::json;

class HealthOAuthListener;
class HealthVendorOperations;
class HttpClient;
class SerialQueue;
struct HttpResponse;

// The auth service's OAuth client settings for one vendor.
struct HealthVendorConfig {
    std::string clientId;
    std::string authorizeUrl;
    std::vector<std::string> scopes;
    std::string redirectUri;
    bool pkce = false;
};

class HealthNative {
public:
    using Reply = std::function<void(int status, std::string body)>;
    using FetchCompletion = std::function<void(const Json& answer)>;

    explicit HealthNative(HealthNativeSettings settings);
    // Waits for the work already queued; later completions are dropped.
    ~HealthNative();
    HealthNative(const HealthNative&) = delete;
    HealthNative& operator=(const HealthNative&) = delete;

    // "whoop", then "oura": the order every walk over the vendors takes.
    static const std::vector<std::string>& vendors();

    // The change hook: a change payload and the completion for the
    // sidecar's answer. Installed once by the server's start.
    std::function<void(const Json& change, Reply reply)> changed;

    // ---- configuration
    // The auth service's base, or nullopt when sign-in is unavailable.
    std::optional<std::string> authBase() const;
    // The vendors that may sign in now: none without an auth base.
    std::vector<std::string> signInVendors() const;
    // The bundle setting read as a vendor list: absent gives both vendors;
    // anything but an array of distinct "whoop"/"oura" strings gives none.
    static std::vector<std::string> signInVendorIDs(const Json* setting);
    // `count` secure random bytes in base64url without padding.
    static std::string random(std::size_t count);

    // ---- the auth-service client (blocking; only from the service's queues)
    struct Answer {
        int status = 0;
        std::map<std::string, std::string> headers;  // lower-case names
        std::string body;
    };
    // One outbound request. Without a token it is an auth-service call and
    // carries the client key and the install identifier; with one it is a
    // vendor call and carries only the bearer token. Throws
    // HealthNativeError: authService (no answer, time-out, transport, body
    // over 2 MiB, service stopped), badAnswer (a 3xx), keychain.
    Answer request(const std::string& url, const std::string& method, const Json* object,
                   const std::optional<std::string>& token);
    // POST <authBase>/<path>; the answer's JSON object on status 200.
    Json auth(const std::string& path, const Json& object);
    // The token set an exchange or refresh answer describes.
    HealthTokens tokens(const Json& answer, const std::vector<std::string>& requested,
                        const HealthTokens* previous);
    // Refreshes through the auth service; with `persist`, stores the result
    // only while `gen` is current and the vendor is not blocked.
    HealthTokens refresh(const std::string& vendor, const HealthTokens& current, std::int64_t gen,
                         bool persist);

    // ---- sign-in
    void connect(const std::string& vendor, std::optional<std::int64_t> expectGen,
                 Reply completion);
    void endFlow(const std::string& vendor, std::int64_t gen);
    enum class AuthorizationBrowser { systemDefault, chrome, none };
    static AuthorizationBrowser authorizationBrowser(bool healthQA,
                                                     const std::optional<std::string>& setting);
    // Opens the URL in the chosen browser (main thread).
    static void openAuthorizationURL(const std::string& url, AuthorizationBrowser browser);
    // Adds "signInAvailable" and "signInVendors" to a ready status answer;
    // any other body comes back unchanged.
    static std::string stampSignIn(const std::string& body, bool available,
                                   const std::vector<std::string>& vendors);
    // The scopes a sign-in must be granted.
    static std::vector<std::string> requiredScopes(const std::string& vendor);

    // ---- revoke and disconnect
    void disconnect(const std::string& vendor, std::optional<std::int64_t> expectGen,
                    Reply completion);
    // Withdraws a grant at the vendor (WHOOP only); only logs its outcome.
    void revoke(const std::string& vendor, const HealthTokens& tokens, std::int64_t gen);

    // ---- data fetch
    static bool allowed(const std::string& vendor, const std::string& endpoint,
                        const std::map<std::string, std::string>& query);
    void fetch(const std::string& vendor, const std::string& endpoint,
               const std::map<std::string, std::string>& query, FetchCompletion completion);
    // A Retry-After header as seconds: a finite number of at least 0 as it
    // stands, else an HTTP date as the seconds until it (at least 0), else 60.
    static Json retryAfter(const std::string& header, double nowSeconds);

    // ---- changes, cancel and stop
    void notify(const std::string& vendor, bool present, const Json* state,
                std::optional<std::int64_t> expectGen, Reply completion = nullptr);
    void failure(const std::string& vendor, std::exception_ptr error, Reply completion = nullptr);
    void reportPresence();
    void cancel(const std::string& vendor, std::optional<std::int64_t> expectGen, Reply completion);
    // Ends every flow and waits for the queued vendor work; at quit.
    void stop();

    // The vendor operations (generations, blocked set, queues).
    HealthVendorOperations& operations() { return *operations_; }
    HealthTokenStore& store() { return *store_; }

private:
    struct Flow {
        std::string vendor;
        std::shared_ptr<HealthOAuthListener> listener;
        std::int64_t gen = 0;
    };
    // Whether the service still exists, for callbacks that other threads
    // hold; they run under the mutex so the destructor waits for them.
    struct Lifeline {
        std::recursive_mutex mutex;
        bool alive = true;
    };
    struct SignIn;

    double now() const;
    std::string installIdentifier();
    std::optional<std::string> vendorBase() const;
    std::string vendorUrl(const std::string& vendor, const std::string& path,
                          const std::map<std::string, std::string>& query) const;
    void onMain(std::function<void()> work);
    // Runs `work` unless the service is gone; for completions and callbacks
    // that other threads hold.
    std::function<void()> guarded(std::function<void()> work) const;

    void prepare(std::shared_ptr<SignIn> signIn);
    void announced(std::shared_ptr<SignIn> signIn, const std::string& url, int status,
                   const std::string& body);
    void redirected(std::shared_ptr<SignIn> signIn,
                    const std::map<std::string, std::string>& params,
                    std::function<void(bool, const std::string&)> reply);
    void confirmed(std::shared_ptr<SignIn> signIn, std::int64_t committedGen, int status,
                   std::function<void(bool, const std::string&)> reply);
    void removeTokens(const std::string& vendor, std::int64_t gen,
                      std::optional<std::int64_t> expectGen, Reply completion);
    void fetchWork(const std::string& vendor, const std::string& endpoint,
                   const std::map<std::string, std::string>& query, std::int64_t gen,
                   const FetchCompletion& completion);

    HealthNativeSettings settings_;
    std::shared_ptr<Lifeline> lifeline_;
    std::unique_ptr<HealthVendorOperations> operations_;
    std::shared_ptr<HealthTokenStore> store_;
    std::unique_ptr<HttpClient> session_;
    std::optional<std::string> ephemeralInstallIdentifier_;
    std::unique_ptr<SerialQueue> control_;
    std::unique_ptr<SerialQueue> callbackQueue_;  // listeners' time-outs
    std::mutex lock_;                             // guards flow_
    std::optional<Flow> flow_;
    std::optional<std::map<std::string, HealthVendorConfig>> configs_;  // control queue only
    std::mutex installLock_;
    std::atomic<bool> finished_{false};  // after stop(): no new request
};

}  // namespace tovren

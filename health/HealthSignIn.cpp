// The vendor sign-in: reserve the one flow, fetch the vendor's client
// settings, listen for the redirect, announce "connecting", open the browser;
// on the redirect exchange the code, verify the scopes, store the tokens and
// announce "connected".
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include <set>

#include "health/HealthNative.h"
#include "health/HealthNativeError.h"
#include "health/HealthOAuthListener.h"
#include "health/HealthTokenStore.h"
#include "health/HealthVendorOperations.h"
#include "support/Clock.h"
#include "support/Crypto.h"
#include "support/Iso8601.h"
#include "support/SerialQueue.h"
#include "support/Json.h"
#include "support/Url.h"

namespace tovren {
namespace {

using Code = HealthNativeError::Code;
using ReplyFunction = std::function<void(bool, const std::string&)>;

const char* kCouldNotFinish = "Sign-in could not finish. Try again in Tovren.";

// Accepts either one space-separated string or an array of strings. Runs of spaces in the string
// yield no empty scopes; an array item that is not a string throws.
std::vector<std::string> scopeList(const Json& value) {
    std::vector<std::string> scopes;
    if (auto text = json::asString(value)) {
        std::size_t start = 0;
        // For "a b" (size 3) the words start at 0 and 2; the last one sets start to 4, which ends
        // the loop. An empty string passes once and adds nothing.
        while (start <= text->size()) {
            std::size_t end = text->find(' ', start);
            if (end == std::string::npos) end = text->size();
            if (end > start) scopes.push_back(text->substr(start, end - start));
            start = end + 1;
        }
        return scopes;
    }
    if (!value.is_array()) throw std::runtime_error("health config: scopes");
    for (const Json& item : value) {
        auto scope = json::asString(item);
        if (!scope) throw std::runtime_error("health config: scopes");
        scopes.push_back(*scope);
    }
    return scopes;
}

// The auth service's "config" answer: vendor id -> settings. Any entry that
// does not decode fails the whole answer.
std::map<std::string, HealthVendorConfig> decodeConfigs(const std::string& body) {
    auto object = json::parseObject(body);
    if (!object) throw std::runtime_error("health config: not a JSON object");
    std::map<std::string, HealthVendorConfig> configs;
    for (const auto& [vendor, entry] : object->items()) {
        // Fetches a required string of this entry; a missing key and a value of another type throw
        // the same error, naming the key.
        auto text = [&](const char* key) {
            const Json* value = json::member(entry, key);
            auto s = value ? json::asString(*value) : std::nullopt;
            if (!s) throw std::runtime_error(std::string("health config: ") + key);
            return *s;
        };
        HealthVendorConfig config;
        config.clientId = text("clientId");
        config.authorizeUrl = text("authorizeUrl");
        config.redirectUri = text("redirectUri");
        const Json* scopes = json::member(entry, "scopes");
        if (!scopes) throw std::runtime_error("health config: scopes");
        config.scopes = scopeList(*scopes);
        const Json* pkce = json::member(entry, "pkce");
        // There is no default for PKCE: the settings must state it as a boolean.
        auto flag = pkce ? json::asBool(*pkce) : std::nullopt;
        if (!flag) throw std::runtime_error("health config: pkce");
        config.pkce = *flag;
        configs.emplace(vendor, std::move(config));
    }
    return configs;
}

// Splits like scopeList, but into a set, so repeated scopes collapse and membership tests are
// direct.
std::set<std::string> words(const std::string& text) {
    std::set<std::string> found;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) found.insert(text.substr(start, end - start));
        start = end + 1;
    }
    return found;
}

std::string displayName(const std::string& vendor) { return vendor == "whoop" ? "WHOOP" : "Oura"; }

}  // namespace

// One sign-in's shared state, carried by its work items.
struct HealthNative::SignIn {
    std::string vendor;
    // The generation connect obtained. Every later step compares it with the current one to learn
    // whether a disconnect or another change has overtaken this sign-in.
    std::int64_t gen = 0;
    std::shared_ptr<HealthOAuthListener> listener;
    Reply completion;
    HealthVendorConfig config;  // set by the preparation
    std::string verifier;       // empty without PKCE

    // The generation the page expects; the sidecar's answer to "connecting"
    // may replace it once.
    std::mutex expectLock;
    std::optional<std::int64_t> expectGen;
    // Returns a copy taken under the lock, because the announcement's reply and the redirect can
    // reach this value from different threads.
    std::optional<std::int64_t> expected() {
        std::lock_guard guard(expectLock);
        return expectGen;
    }
};

// The scopes without which a sign-in is refused. Other configured scopes may be declined and are
// then only reported as missing.
std::vector<std::string> HealthNative::requiredScopes(const std::string& vendor) {
    if (vendor == "whoop") return {"offline", "read:sleep", "read:recovery"};
    return {"daily"};
}

// Answers 409 at once when the vendor is not on offer or a sign-in is already running. Otherwise
// it reserves the flow and leaves the rest to the control queue; the completion then travels with
// the sign-in.
void HealthNative::connect(const std::string& vendor, std::optional<std::int64_t> expectGen,
                           Reply completion) {
    auto offered = signInVendors();
    if (std::find(offered.begin(), offered.end(), vendor) == offered.end()) {
        completion(409, "{}");
        return;
    }
    auto signIn = std::make_shared<SignIn>();
    {
        // Testing and filling flow_ under one lock keeps two simultaneous calls from both
        // reserving it. The operations' lock is taken inside this one, so a step running under
        // withLock must not take lock_, or the two could deadlock.
        std::lock_guard guard(lock_);
        if (flow_) {
            // One sign-in at a time, for both vendors together.
            completion(409, "{}");
            return;
        }
        signIn->listener =
            std::make_shared<HealthOAuthListener>(*callbackQueue_, settings_.listenerReadTimeout);
        // Raises the generation without blocking, which makes older work for this vendor stale. A
        // block left by an earlier disconnect stays until the tokens are committed.
        signIn->gen = operations_->invalidate(vendor, false);
        flow_ = Flow{vendor, signIn->listener, signIn->gen};
    }
    signIn->vendor = vendor;
    signIn->expectGen = expectGen;
    signIn->completion = std::move(completion);
    control_->async([this, signIn] { prepare(signIn); });
}

// Frees the reservation only if it still belongs to this sign-in. A sign-in of generation 7 that
// finishes late leaves a newer one of generation 9 alone.
void HealthNative::endFlow(const std::string& vendor, std::int64_t gen) {
    std::lock_guard guard(lock_);
    if (flow_ && flow_->vendor == vendor && flow_->gen == gen) flow_.reset();
}

// Does everything that must succeed before the page hears "connecting". An exception on the way
// closes the listener, frees the flow and reports through the completion; otherwise the completion
// is left for announced to call.
void HealthNative::prepare(std::shared_ptr<SignIn> signIn) {
    const std::string& vendor = signIn->vendor;
    std::string url;
    try {
        // The settings are fetched once and then reused. A failed request or a bad answer throws
        // before the assignment, so the next sign-in asks again.
        if (!configs_) {
            auto base = authBase();
            if (!base) throw HealthNativeError(Code::authService);
            std::string address = *base + (base->ends_with("/") ? "" : "/") + "config";
            Answer answer = request(address, "GET", nullptr, std::nullopt);
            if (answer.status != 200) throw HealthNativeError(Code::authService);
            configs_ = decodeConfigs(answer.body);
        }
        auto entry = configs_->find(vendor);
        if (entry == configs_->end()) throw HealthNativeError(Code::badAnswer);
        signIn->config = entry->second;
        const HealthVendorConfig& config = signIn->config;
        auto authorize = splitUrl(config.authorizeUrl);
        // The browser is sent only to an absolute https address.
        if (!authorize || authorize->scheme != "https" || !authorize->hasAuthority)
            throw HealthNativeError(Code::badAnswer);

        // The same state goes to the listener and into the authorization address, which ties the
        // redirect to this sign-in.
        std::string state = random(32);
        // The verifier stays here until the code exchange; the browser's address carries only its
        // hash.
        if (config.pkce) signIn->verifier = random(32);

        // Both callbacks hold the lifeline by shared pointer, so they can test whether this object
        // is still alive without touching it first.
        auto lifeline = lifeline_;
        auto weakSignIn = std::weak_ptr<SignIn>(signIn);
        signIn->listener->start(
            config.redirectUri, state, settings_.signInTimeout,
            [this, lifeline, vendor] {
                std::lock_guard guard(lifeline->mutex);
                if (lifeline->alive) cancel(vendor, std::nullopt, nullptr);
            },
            [this, lifeline, signIn](const HealthOAuthListener::Parameters& params,
                                     HealthOAuthListener::ReplyFunction reply) {
                std::lock_guard guard(lifeline->mutex);
                if (!lifeline->alive) return;
                // The exchange runs on the vendor's queue, not on the listener's thread, which
                // puts it in order with that vendor's token removals.
                operations_->run(signIn->vendor, [this, signIn, params, reply] {
                    redirected(signIn, params, reply);
                });
            });

        // The authorization address keeps its own scheme, host and path; its
        // query is replaced by the sign-in's own items.
        std::string base = config.authorizeUrl;
        // "path?x=1#top" is cut to "path"; the fragment was kept by splitUrl and is put back after
        // the new query.
        if (auto cut = base.find_first_of("?#"); cut != std::string::npos) base.resize(cut);
        std::string scope;
        for (std::size_t i = 0; i < config.scopes.size(); ++i)
            scope += (i ? " " : "") + config.scopes[i];
        std::vector<std::pair<std::string, std::string>> items{{"response_type", "code"},
                                                               {"client_id", config.clientId},
                                                               {"redirect_uri", config.redirectUri},
                                                               {"scope", scope},
                                                               {"state", state}};
        if (config.pkce) {
            // The S256 method: the challenge is the base64url form of the verifier's SHA-256,
            // which the vendor can recompute once the verifier is presented.
            Digest digest = sha256(signIn->verifier);
            items.emplace_back("code_challenge",
                               base64UrlEncode(Bytes(digest.begin(), digest.end())));
            items.emplace_back("code_challenge_method", "S256");
        }
        url = base;
        for (std::size_t i = 0; i < items.size(); ++i)
            url += (i ? "&" : "?") + percentEncode(items[i].first) + "=" +
                   percentEncode(items[i].second);
        if (authorize->fragment) url += "#" + *authorize->fragment;

        // Fetching the settings may have taken a while, so the generation is tested once more
        // before anything is announced. Blocked is allowed here, because a vendor disconnected
        // earlier stays blocked until this very sign-in commits.
        operations_->check(vendor, signIn->gen, true);
    } catch (...) {
        signIn->listener->close();
        endFlow(vendor, signIn->gen);
        failure(vendor, std::current_exception(), signIn->completion);
        return;
    }

    // The settings' clock, when given, replaces the system time. The cast converts the
    // milliseconds to the clock's own tick so that the sum stays a SystemTime.
    const SystemTime expires =
        (settings_.clock ? settings_.clock->now() : systemNow()) +
        std::chrono::duration_cast<SystemTime::duration>(settings_.signInTimeout);
    Json state = {{"state", "connecting"}, {"expiresAt", iso8601::format(expires)}};
    auto lifeline = lifeline_;
    // The browser is not opened here but in the reply, once the page has accepted the change.
    notify(vendor, false, &state, signIn->expected(),
           [this, lifeline, signIn, url](int status, std::string body) {
               std::lock_guard guard(lifeline->mutex);
               if (lifeline->alive) announced(signIn, url, status, body);
           });
}

// Takes the page's answer to "connecting". The browser opens only if that answer is 200 and the
// generation has not moved meanwhile; otherwise the listener is closed and the flow freed.
void HealthNative::announced(std::shared_ptr<SignIn> signIn, const std::string& url, int status,
                             const std::string& body) {
    bool current = false;
    if (status == 200) {
        try {
            operations_->check(signIn->vendor, signIn->gen, true);
            current = true;
        } catch (const HealthNativeError&) {
        }
    }
    if (current) {
        if (auto answer = json::parseObject(body)) {
            const Json* gen = json::member(*answer, "gen");
            // An answer without a usable "gen" is no failure: the sign-in goes on with the
            // generation the caller gave.
            if (auto value = gen ? json::asInt64(*gen) : std::nullopt) {
                std::lock_guard guard(signIn->expectLock);
                signIn->expectGen = *value;
            }
        }
        // The task captures copies of the function and the address, so it needs neither this
        // object nor the sign-in when it runs.
        onMain([open = settings_.openAuthorization, url] { open(url); });
    } else {
        signIn->listener->close();
        endFlow(signIn->vendor, signIn->gen);
        operations_->invalidate(signIn->vendor, false);
    }
    signIn->completion(status, body);
}

// Runs on the vendor's queue with the listener's parameters. Every ending frees the flow, and the
// browser's page waits for reply, which on success is handed on to confirmed.
void HealthNative::redirected(std::shared_ptr<SignIn> signIn,
                              const std::map<std::string, std::string>& params,
                              std::function<void(bool, const std::string&)> reply) {
    const std::string& vendor = signIn->vendor;
    const std::int64_t gen = signIn->gen;
    const HealthVendorConfig& config = signIn->config;
    // Ends a failed sign-in. The page hears of the error only while the generation is still
    // current, so an overtaken sign-in cannot overwrite newer state; the browser gets its answer
    // either way. It captures by reference and must not outlive this call.
    auto fail = [&](std::exception_ptr error) {
        endFlow(vendor, gen);
        bool current = true;
        try {
            operations_->check(vendor, gen, true);
        } catch (const HealthNativeError&) {
            current = false;
        }
        if (current) failure(vendor, error, nullptr);
        reply(false, kCouldNotFinish);
    };

    try {
        // Checked before the exchange, so an overtaken sign-in sends no code to the auth service.
        operations_->check(vendor, gen, true);
    } catch (...) {
        fail(std::current_exception());
        return;
    }

    // An error parameter wins even if a code came with it, and no exchange is tried.
    if (auto error = params.find("error"); error != params.end()) {
        endFlow(vendor, gen);
        Json state;
        // A refusal by the user is shown as a plain return to "not-connected", not as an error;
        // unknown error names become "bad-answer".
        if (error->second == "access_denied")
            state = {{"state", "not-connected"}, {"fact", "cancelled"}};
        else if (error->second == "member_limit")
            state = {{"state", "member-limit"}};
        else
            state = {{"state", "error"}, {"reason", "bad-answer"}};
        notify(vendor, false, &state, std::nullopt, nullptr);
        reply(false, "Sign-in was cancelled.");
        return;
    }

    HealthTokens fresh;
    std::vector<std::string> notGranted;
    try {
        Json exchange = {{"vendor", vendor},
                         {"code", params.count("code") ? params.at("code") : std::string()},
                         {"redirectUri", config.redirectUri}};
        if (config.pkce) exchange["codeVerifier"] = signIn->verifier;
        Json answer = auth("exchange", exchange);
        fresh = tokens(answer, config.scopes, nullptr);
        // A disconnect may have come in during the exchange; then the fresh tokens are dropped
        // before their scopes are looked at.
        operations_->check(vendor, gen, true);

        auto granted = words(fresh.scope);
        std::vector<std::string> missing;
        // If WHOOP grants "offline read:sleep", the missing list is read:recovery and the sign-in
        // ends here.
        for (const auto& scope : requiredScopes(vendor))
            if (!granted.count(scope)) missing.push_back(scope);
        if (!missing.empty()) {
            // These tokens were never stored, so this is the one chance to hand the grant back.
            // For Oura the call returns without a request.
            revoke(vendor, fresh, gen);
            endFlow(vendor, gen);
            Json state = {{"state", "error"}, {"reason", "scopes-missing"}, {"missing", missing}};
            notify(vendor, false, &state, std::nullopt, nullptr);
            reply(false, "Required access was not granted.");
            return;
        }
        // The required scopes are all present by now, so this collects only optional ones, which
        // are reported with the success.
        for (const auto& scope : config.scopes)
            if (!granted.count(scope)) notGranted.push_back(scope);

        operations_->check(vendor, gen, true);
        // The write, the unblock and the raise are one step, so a disconnect
        // lands wholly before (the commit is refused) or wholly after it.
        operations_->withLock([&](HealthVendorOperations::Locked& ops) {
            // The generation is compared through the locked view because the lock is already held.
            // Throwing leaves the step before anything is written.
            if (ops.generation(vendor) != gen) throw HealthNativeError(Code::stale);
            // The write comes first: if it throws, the vendor stays blocked and its generation
            // unchanged.
            store_->write(vendor, fresh);
            ops.unblock(vendor);
            // The raise makes work begun under the old generation stale, including this sign-in's
            // own: 7 at connect becomes 8 here.
            ops.raise(vendor);
        });
    } catch (...) {
        fail(std::current_exception());
        return;
    }

    // Confirmed compares against this raised value, since the sign-in's own gen no longer matches
    // after the commit.
    std::int64_t committed = operations_->generation(vendor);
    endFlow(vendor, gen);
    Json state = {{"state", "connected"}, {"missingScopes", notGranted}};
    auto lifeline = lifeline_;
    notify(vendor, true, &state, signIn->expected(),
           [this, lifeline, signIn, committed, reply](int status, std::string) {
               std::lock_guard guard(lifeline->mutex);
               if (lifeline->alive) confirmed(signIn, committed, status, reply);
           });
}

// Takes the page's answer to "connected". The browser page has been waiting for it, so it shows
// success only when the page accepted the change.
void HealthNative::confirmed(std::shared_ptr<SignIn> signIn, std::int64_t committedGen, int status,
                             std::function<void(bool, const std::string&)> reply) {
    const std::string& vendor = signIn->vendor;
    if (status == 200) {
        if (settings_.activateApplication) onMain(settings_.activateApplication);
        reply(true, displayName(vendor) + " is connected. You can close this tab.");
        return;
    }
    // The page refused the change: take the fresh tokens back out, unless
    // something else changed the vendor meanwhile.
    operations_->withLock([&](HealthVendorOperations::Locked& ops) {
        // A moved generation or a block means a disconnect or a newer change now decides about the
        // record. With 8 committed, a disconnect makes it 9 and removes the tokens itself.
        if (ops.generation(vendor) != committedGen || ops.blocked(vendor)) return;
        try {
            store_->remove(vendor);
        } catch (...) {
        }
    });
    reply(false, "Connection changed. Try again in Tovren.");
}

// Adds the two sign-in fields to a "ready" answer that has entries for both vendors. A body of
// another shape, or one that is not JSON, is returned unchanged.
std::string HealthNative::stampSignIn(const std::string& body, bool available,
                                      const std::vector<std::string>& vendors) {
    auto parsed = json::parse(body);
    if (!parsed || !parsed->is_object()) return body;
    // Points into the parsed document, so the fields set below land in what is serialized at the
    // end.
    Json* data = parsed->contains("data") ? &(*parsed)["data"] : nullptr;
    if (!data || !data->is_object()) return body;
    const Json* state = json::member(*data, "state");
    if (!state || json::asString(*state) != "ready" || !data->contains("whoop") ||
        !data->contains("oura"))
        return body;
    std::vector<std::string> list;
    if (available) {
        // Availability is derived from the resulting list, not from the flag alone: available with
        // no vendor left still gives false.
        Json given = vendors;
        list = signInVendorIDs(&given);
    }
    (*data)["signInAvailable"] = !list.empty();
    (*data)["signInVendors"] = list;
    auto text = json::compact(*parsed);
    return text ? *text : body;
}

// The setting counts only with healthQA on and a non-empty value. "chrome" then selects that
// browser, and another word, such as "off", means none is opened.
HealthNative::AuthorizationBrowser HealthNative::authorizationBrowser(
    bool healthQA, const std::optional<std::string>& setting) {
    if (!healthQA || !setting || setting->empty()) return AuthorizationBrowser::systemDefault;
    if (*setting == "chrome") return AuthorizationBrowser::chrome;
    return AuthorizationBrowser::none;
}

// Opening is best effort. A launch failure is not reported to the caller; the sign-in then simply
// waits for its redirect until the time limit.
void HealthNative::openAuthorizationURL(const std::string& url, AuthorizationBrowser browser) {
    switch (browser) {
        case AuthorizationBrowser::systemDefault: {
            GError* error = nullptr;
            if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error) && error)
                g_error_free(error);
            break;
        }
        case AuthorizationBrowser::chrome: {
            // Null when no such desktop entry is installed; nothing is opened then, and the
            // default browser is not tried instead.
            GDesktopAppInfo* chrome = g_desktop_app_info_new("google-chrome.desktop");
            if (!chrome) break;
            // A one-element list on the stack: the data pointer, then no next and no previous
            // node. It is needed only during the launch call, and GList's untyped data pointer
            // requires the cast.
            GList uris{const_cast<char*>(url.c_str()), nullptr, nullptr};
            GError* error = nullptr;
            if (!g_app_info_launch_uris(G_APP_INFO(chrome), &uris, nullptr, &error) && error)
                g_error_free(error);
            // The constructor returned a reference owned here, so it is released whether or not
            // the launch worked.
            g_object_unref(chrome);
            break;
        }
        case AuthorizationBrowser::none:
            break;
    }
}

}  // namespace tovren

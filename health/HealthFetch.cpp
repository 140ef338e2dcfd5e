// Vendor data for the health sidecar: only allow-listed read endpoints, the
// access token refreshed shortly before it expires and once after a 401.
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "health/HealthNative.h"
#include "health/HealthNativeError.h"
#include "health/HealthTokenStore.h"
#include "health/HealthVendorOperations.h"
#include "support/HttpDate.h"
#include "support/Json.h"
#include "support/Text.h"
#include "support/Url.h"

namespace tovren {
namespace {

using Code = HealthNativeError::Code;

// In seconds, compared with expiresAt in fetchWork.
constexpr double kRefreshMargin = 300;
// Counted in characters, not bytes, and before percent-encoding makes the value longer.
constexpr std::size_t kMaxQueryValue = 4096;

// Both lists are matched by exact text, so a trailing slash or another letter case is refused.
struct AllowList {
    std::vector<std::string> endpoints;
    std::vector<std::string> keys;
};

// Gives null for an unknown vendor. The lists are static, so the returned pointer stays valid
// after the call.
const AllowList* allowList(const std::string& vendor) {
    static const AllowList whoop{{"/developer/v2/activity/sleep", "/developer/v2/recovery",
                                  "/developer/v2/cycle", "/developer/v2/activity/workout"},
                                 {"start", "end", "limit", "nextToken"}};
    static const AllowList oura{{"/v2/usercollection/sleep", "/v2/usercollection/daily_readiness",
                                 "/v2/usercollection/workout"},
                                {"start_date", "end_date", "next_token"}};
    if (vendor == "whoop") return &whoop;
    if (vendor == "oura") return &oura;
    return nullptr;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// One bad key or overlong value refuses the whole request; an empty query passes. Keys belong to
// their vendor: "start" is accepted for whoop but not for oura, which has "start_date". Values are
// checked for length alone, as vendorUrl encodes them.
bool HealthNative::allowed(const std::string& vendor, const std::string& endpoint,
                           const std::map<std::string, std::string>& query) {
    const AllowList* list = allowList(vendor);
    if (!list || !contains(list->endpoints, endpoint)) return false;
    for (const auto& [key, value] : query)
        if (!contains(list->keys, key) || text::characterCount(value) > kMaxQueryValue)
            return false;
    return true;
}

// Tries a number, then an HTTP date, then falls back to 60 seconds. "120" gives 120; a date 30
// seconds ahead gives 30 and a past one 0; "-3" is a number but negative, is no date either, and
// so gives 60.
Json HealthNative::retryAfter(const std::string& header, double nowSeconds) {
    // A number is used as it stands, but only a finite one of at least 0: a
    // non-finite value cannot be written as JSON and would lose the answer.
    std::string_view text = header;
    // std::from_chars accepts a minus sign but not a leading plus.
    if (text.starts_with('+')) text.remove_prefix(1);
    double seconds = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // The number must reach the end of the text, so "120s" does not count as 120.
    if (error == std::errc() && end == text.data() + text.size() && !text.empty() &&
        std::isfinite(seconds) && seconds >= 0)
        return seconds;
    if (auto date = parseHttpDate(header)) {
        double at = std::chrono::duration<double>(date->time_since_epoch()).count();
        return std::max(0.0, at - nowSeconds);
    }
    return 60;
}

// A test base supplies scheme, host and port; a path in it is dropped. Otherwise each vendor other
// than whoop gets the oura host, so the vendor must have been checked first, as fetch does through
// allowed.
std::string HealthNative::vendorUrl(const std::string& vendor, const std::string& path,
                                    const std::map<std::string, std::string>& query) const {
    std::string url;
    if (auto base = vendorBase()) {
        // Used without a test because vendorBase returns a base only after splitUrl has parsed it.
        auto parts = splitUrl(*base);
        url = parts->scheme + "://" + parts->host;
        if (parts->port) url += ":" + std::to_string(*parts->port);
    } else {
        url = "https://" + (vendor == "whoop" ? settings_.whoopApiHost : settings_.ouraApiHost);
    }
    // Added without encoding, which is fine for the fixed paths of the allow-list but not for
    // arbitrary text.
    url += path;
    bool first = true;
    for (const auto& [key, value] : query) {  // sorted by key
        url += (first ? "?" : "&") + percentEncode(key) + "=" + percentEncode(value);
        first = false;
    }
    return url;
}

void HealthNative::fetch(const std::string& vendor, const std::string& endpoint,
                         const std::map<std::string, std::string>& query,
                         FetchCompletion completion) {
    if (!allowed(vendor, endpoint, query)) {
        completion(Json{{"status", 403}});
        return;
    }
    // Taken before queueing, so that a sign-in change while the work waits is noticed when it
    // runs.
    std::int64_t gen = operations_->generation(vendor);
    // The parameters are references, so the work takes copies that last until the queue reaches
    // it.
    operations_->run(vendor, [this, vendor, endpoint, query, gen, completion] {
        fetchWork(vendor, endpoint, query, gen, completion);
    });
}

// Runs on the vendor's queue and reports through the completion: 401 with "reconnect" asks for a
// new sign-in, 409 means the sign-in changed meanwhile, and 503 covers the other failures. Any
// other status is the vendor's own, passed on with its body.
void HealthNative::fetchWork(const std::string& vendor, const std::string& endpoint,
                             const std::map<std::string, std::string>& query, std::int64_t gen,
                             const FetchCompletion& completion) {
    // Turns the exception of check into a yes or no, so that the handlers below do not report a
    // state for a sign-in that has since been replaced.
    auto current = [&] {
        try {
            operations_->check(vendor, gen, false);
            return true;
        } catch (const HealthNativeError&) {
            return false;
        }
    };
    try {
        operations_->check(vendor, gen, false);
        auto stored = store_->read(vendor);
        if (!stored) {
            completion(Json{{"status", 401}, {"reconnect", true}, {"vendorGen", gen}});
            return;
        }
        HealthTokens tokens = *stored;
        // With now at 750, a token expiring at 1000 is refreshed because 1000 is below 1050, while
        // one expiring at 1100 is used as it is.
        if (tokens.expiresAt < now() + kRefreshMargin) {
            try {
                tokens = refresh(vendor, tokens, gen, true);
            } catch (const HealthNativeError& e) {
                // Only trouble at the auth service may be ridden out with the old token. A lost
                // grant, a stale generation or a keychain error goes to the outer handler.
                if (e.code() != Code::authService) throw;
                if (!(now() < tokens.expiresAt)) {
                    Json state = {{"state", "error"}, {"reason", "auth-service"}};
                    notify(vendor, true, &state, std::nullopt, nullptr);
                    completion(Json{{"status", 503}, {"vendorGen", gen}});
                    return;
                }
                // The old token is still good for a little while.
            }
        }
        Answer answer =
            request(vendorUrl(vendor, endpoint, query), "GET", nullptr, tokens.accessToken);
        // The vendor may refuse a token before its expiry time. It is refreshed and the request
        // repeated once; a second 401 is treated as a lost grant, so there is no endless loop. A
        // failed refresh is not tolerated here, since the old token was just refused.
        if (answer.status == 401) {
            tokens = refresh(vendor, tokens, gen, true);
            answer =
                request(vendorUrl(vendor, endpoint, query), "GET", nullptr, tokens.accessToken);
            if (answer.status == 401) throw HealthNativeError(Code::invalidGrant);
        }
        // The requests took time, so data fetched for an earlier sign-in is dropped here and
        // answered with 409.
        operations_->check(vendor, gen, false);
        auto body = json::parse(answer.body);
        if (!body) throw std::runtime_error("health: the vendor's answer is not JSON");
        Json result = {{"status", answer.status}, {"vendorGen", gen}, {"body", std::move(*body)}};
        if (auto header = answer.headers.find("retry-after"); header != answer.headers.end())
            result["retryAfter"] = retryAfter(header->second, now());
        completion(result);
    } catch (const HealthNativeError& e) {
        switch (e.code()) {
            case Code::keychain:
                if (current()) {
                    Json state = {{"state", "error"}, {"reason", "keychain"}};
                    notify(vendor, true, &state, std::nullopt, nullptr);
                }
                completion(Json{{"status", 503}, {"vendorGen", gen}});
                return;
            case Code::stale:
                // Reports the generation of this moment instead of gen, which is the one found to
                // be out of date.
                completion(Json{{"status", 409}, {"vendorGen", operations_->generation(vendor)}});
                return;
            case Code::invalidGrant:
                if (current()) {
                    // The grant is gone: no background work may bring tokens
                    // back until the person signs in again.
                    operations_->invalidate(vendor, true);
                    Json state = {{"state", "reconnect-needed"}};
                    notify(vendor, true, &state, std::nullopt, nullptr);
                }
                // The generation is read again because the invalidation above may have moved it.
                // That is also why notify comes after invalidate.
                completion(Json{{"status", 401},
                                {"reconnect", true},
                                {"vendorGen", operations_->generation(vendor)}});
                return;
            // No state is reported from here; the caller just gets the 503.
            default:
                completion(Json{{"status", 503}, {"vendorGen", gen}});
                return;
        }
    } catch (...) {
        completion(Json{{"status", 503}, {"vendorGen", gen}});
    }
}

}  // namespace tovren

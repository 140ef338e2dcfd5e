/*
 * Builds the browser URL that starts a sign-in and turns the token endpoint's answers into
 * GoogleAccount values. exchange and refresh put together form fields and pass them to the local
 * token function, which posts them and yields either a JSON object or an error; their callbacks
 * then pick the account's fields out of that object. revoke posts on its own and reports a bool.
 * The callbacks capture copies and not `this`, so an answer may arrive after the GoogleOAuth
 * object is gone. The verifier and redirect given to exchange must match the challenge and
 * redirect that went into authorizationURL.
 */
#include "calendar/google/GoogleOAuth.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "calendar/google/GoogleError.h"
#include "calendar/google/GoogleTransport.h"
#include "support/Encoding.h"
#include "support/Json.h"
#include "support/Url.h"

namespace tovren::google {
namespace {

constexpr auto tokenTimeout = std::chrono::seconds(20);
constexpr auto revokeTimeout = std::chrono::seconds(15);

// Separated by single spaces: "openid email ...". Used for the request and again in exchange, as
// the assumed grant when the answer names no scope.
std::string joinedScopes() {
    std::string out;
    for (const auto& scope : GoogleOAuthConfig::scopes()) out += (out.empty() ? "" : " ") + scope;
    return out;
}

// Query components keep ":" and "/" readable; "&", "=", "+" and spaces are
// escaped so that no server can read a value differently.
std::string queryValue(std::string_view value) { return percentEncode(value, ":/?@!$'()*,;"); }

// A missing key, a value without text and an empty text all give none, so callers need a single
// check before they store a token.
std::optional<std::string> nonEmptyText(const Json& map, std::string_view key) {
    const Json* value = json::member(map, key);
    auto text = value ? json::asString(*value) : std::nullopt;
    if (!text || text->empty()) return std::nullopt;
    return text;
}

}  // namespace

// The clock is called inside completions, on the transport's thread, so it must be callable from
// there.
GoogleOAuth::GoogleOAuth(GoogleOAuthConfig config, std::shared_ptr<GoogleTransport> transport,
                         std::function<SystemTime()> now)
    : config_(std::move(config)), transport_(std::move(transport)), now_(std::move(now)) {}

std::string GoogleOAuth::authorizationURL(const std::string& redirect, const std::string& state,
                                          const std::string& challenge) const {
    std::string base = config_.authorizeURL;
    if (auto mark = base.find_first_of("?#"); mark != std::string::npos) base.resize(mark);
    // "offline" asks for a refresh token, and "consent" makes Google send one again to a user who
    // has already agreed. Without them exchange could get an answer lacking a refresh token, which
    // it rejects.
    const Fields items = {
        {"client_id", config_.clientId},
        {"redirect_uri", redirect},
        {"response_type", "code"},
        {"scope", joinedScopes()},
        {"code_challenge", challenge},
        {"code_challenge_method", "S256"},
        {"state", state},
        {"access_type", "offline"},
        {"prompt", "consent"},
    };
    std::string query;
    for (const auto& [name, value] : items)
        query += (query.empty() ? "" : "&") + queryValue(name) + "=" + queryValue(value);
    return base + "?" + query;
}

// Unlike queryValue this escapes "/" too: {"code", "4/ab"} gives "code=4%2Fab". Names are not
// escaped, so pass only names that need no escaping.
std::string GoogleOAuth::form(const Fields& fields) {
    std::string out;
    for (const auto& [name, value] : fields)
        out += (out.empty() ? "" : "&") + name + "=" + percentEncode(value);
    return out;
}

std::optional<std::string> GoogleOAuth::email(std::string_view idToken) {
    // The views point into idToken and are used only during this call.
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // "<=" lets a text that ends in a dot take one last turn, with start equal to the size; that
    // turn adds no piece and leaves the loop.
    while (start <= idToken.size()) {
        const std::size_t dot = idToken.find('.', start);
        const std::size_t end = dot == std::string_view::npos ? idToken.size() : dot;
        if (end > start) pieces.push_back(idToken.substr(start, end - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // The payload is the second piece, so "a.b.c" decodes "b". A failure here or below gives none,
    // and exchange then keeps the account without an email.
    if (pieces.size() < 2) return std::nullopt;
    auto payload = base64UrlDecode(pieces[1]);
    if (!payload) return std::nullopt;
    auto claims = json::parseObject(toString(*payload));
    if (!claims) return std::nullopt;
    const Json* email = json::member(*claims, "email");
    return email ? json::asString(*email) : std::nullopt;
}

// Milliseconds since the clock's epoch, with one hour assumed when the answer gives no usable
// lifetime. At 1000 s with expires_in 3599 the result is (1000 + 3599) * 1000 = 4599000.
static double expiry(const Json& answer, SystemTime now) {
    double lifetime = 3600;
    if (const Json* value = json::member(answer, "expires_in"))
        if (auto seconds = json::asNumber(*value)) lifetime = *seconds;
    const double nowSeconds = std::chrono::duration<double>(now.time_since_epoch()).count();
    return (nowSeconds + lifetime) * 1000.0;
}

// Calls completion with a map and a null error, or with no map and an error. A transport error is
// passed on unchanged.
static void token(const GoogleOAuthConfig& config_, GoogleTransport& transport,
                  const GoogleOAuth::Fields& fields,
                  std::function<void(std::optional<Json>, std::exception_ptr)> completion) {
    GoogleRequest request;
    request.method = "POST";
    request.url = config_.tokenURL;
    request.timeout = tokenTimeout;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = GoogleOAuth::form(fields);
    transport.send(
        std::move(request), [completion = std::move(completion)](GoogleTransportResult result) {
            if (!result.response) return completion(std::nullopt, result.error);
            const GoogleResponse& response = *result.response;
            // A body that is not a JSON object becomes an empty one, so the status still decides
            // the error. With status 200 the empty object goes on, and the caller's access_token
            // check turns it into badAnswer.
            Json map = json::parseObject(response.body).value_or(Json::object());
            // This must come before the general status check, or a dead grant would look like any
            // other HTTP failure: 400 with "invalid_grant" gives invalidGrant, 400 with
            // "invalid_client" gives http(400). The member test comes first because operator[] on
            // a non-const object would insert a missing key.
            if ((response.status == 400 || response.status == 401) && json::member(map, "error") &&
                json::asString(map["error"]) == "invalid_grant")
                return completion(std::nullopt, std::make_exception_ptr(
                                                    GoogleError(GoogleError::Kind::invalidGrant)));
            if (response.status != 200)
                return completion(std::nullopt,
                                  std::make_exception_ptr(GoogleError::http(response.status)));
            completion(std::move(map), nullptr);
        });
}

void GoogleOAuth::exchange(const std::string& code, const std::string& verifier,
                           const std::string& redirect, AccountCompletion completion) const {
    Fields fields = {{"grant_type", "authorization_code"},
                     {"code", code},
                     {"code_verifier", verifier},
                     {"client_id", config_.clientId},
                     {"redirect_uri", redirect}};
    // Without a secret the field is left out altogether, not sent empty.
    if (config_.clientSecret) fields.emplace_back("client_secret", *config_.clientSecret);
    token(config_, *transport_, fields,
          [now = now_, completion = std::move(completion)](std::optional<Json> map,
                                                           std::exception_ptr error) {
              if (!map) return completion({std::nullopt, error});
              auto access = nonEmptyText(*map, "access_token");
              auto refresh = nonEmptyText(*map, "refresh_token");
              // Both tokens are required here, since an account without a refresh token could not
              // be renewed by refresh.
              if (!access || !refresh)
                  return completion({std::nullopt, std::make_exception_ptr(
                                                       GoogleError(GoogleError::Kind::badAnswer))});
              GoogleAccount account;
              account.access = *access;
              account.refresh = *refresh;
              // The lifetime counts from the moment the answer is handled, not from when the
              // request was sent.
              account.expiry = expiry(*map, now());
              if (const Json* id = json::member(*map, "id_token"))
                  if (auto idText = json::asString(*id)) account.email = email(*idText);
              // Any string counts as the granted scope, even an empty one; otherwise the requested
              // scopes are assumed.
              const Json* scope = json::member(*map, "scope");
              account.scope =
                  scope && scope->is_string() ? scope->get<std::string>() : joinedScopes();
              completion({std::move(account), nullptr});
          });
}

void GoogleOAuth::refresh(const GoogleAccount& account, AccountCompletion completion) const {
    Fields fields = {{"grant_type", "refresh_token"},
                     {"refresh_token", account.refresh},
                     {"client_id", config_.clientId}};
    if (config_.clientSecret) fields.emplace_back("client_secret", *config_.clientSecret);
    // The account is captured by value, so the caller's object need not outlive the request.
    token(config_, *transport_, fields,
          [now = now_, account, completion = std::move(completion)](std::optional<Json> map,
                                                                    std::exception_ptr error) {
              if (!map) return completion({std::nullopt, error});
              auto access = nonEmptyText(*map, "access_token");
              if (!access)
                  return completion({std::nullopt, std::make_exception_ptr(
                                                       GoogleError(GoogleError::Kind::badAnswer))});
              // Starting from a full copy keeps what the answer doesn't mention, such as the
              // email.
              GoogleAccount updated = account;
              updated.access = *access;
              updated.expiry = expiry(*map, now());
              // The old refresh token stays unless the answer brings a non-empty new one; an empty
              // one must not overwrite it.
              if (auto refresh = nonEmptyText(*map, "refresh_token")) updated.refresh = *refresh;
              const Json* scope = json::member(*map, "scope");
              // Here a missing scope keeps the account's earlier grant and does not fall back to
              // joinedScopes.
              if (scope && scope->is_string()) updated.scope = scope->get<std::string>();
              completion({std::move(updated), nullptr});
          });
}

// The parameter hides the token function above, which this method does not use. A transport
// failure and a status other than 200 both give false, so the caller cannot tell them apart.
void GoogleOAuth::revoke(const std::string& token, std::function<void(bool)> completion) const {
    GoogleRequest request;
    request.method = "POST";
    request.url = config_.revokeURL;
    request.timeout = revokeTimeout;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = form({{"token", token}});
    transport_->send(std::move(request),
                     [completion = std::move(completion)](GoogleTransportResult result) {
                         completion(result.response && result.response->status == 200);
                     });
}

}  // namespace tovren::google

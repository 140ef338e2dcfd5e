#pragma once
// The installed-application OAuth 2.0 client for Google: the authorization
// URL with PKCE S256 and a loopback redirect, the code exchange, refresh and
// revocation. Holds no state between calls; every request goes through the
// shared transport, and completions run on the transport's thread.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calendar/google/GoogleAccount.h"
#include "calendar/google/GoogleOAuthConfig.h"
#include "support/Iso8601.h"

namespace tovren::google {

class GoogleTransport;

struct GoogleAccountResult {
    std::optional<GoogleAccount> account;  // present exactly when error is not
    std::exception_ptr error;              // a GoogleError or a transport error
};

class GoogleOAuth {
public:
    using Fields = std::vector<std::pair<std::string, std::string>>;
    using AccountCompletion = std::function<void(GoogleAccountResult)>;

    GoogleOAuth(GoogleOAuthConfig config, std::shared_ptr<GoogleTransport> transport,
                std::function<SystemTime()> now);

    const GoogleOAuthConfig& config() const { return config_; }

    std::string authorizationURL(const std::string& redirect, const std::string& state,
                                 const std::string& challenge) const;
    // A new account (no selection) for an authorization code.
    void exchange(const std::string& code, const std::string& verifier, const std::string& redirect,
                  AccountCompletion completion) const;
    // A copy of the account with a new access token and expiry.
    void refresh(const GoogleAccount& account, AccountCompletion completion) const;
    // True exactly when the revocation endpoint answered 200.
    void revoke(const std::string& token, std::function<void(bool)> completion) const;

    // name=value pairs joined by "&"; values percent-encoded (only ASCII
    // letters, digits and "-._~" stay), names as they are.
    static std::string form(const Fields& fields);
    // The "email" claim of an ID token's payload; the signature is not
    // examined (the token came straight from the token endpoint over TLS).
    static std::optional<std::string> email(std::string_view idToken);

private:
    GoogleOAuthConfig config_;
    std::shared_ptr<GoogleTransport> transport_;
    std::function<SystemTime()> now_;
};

}  // namespace tovren::google

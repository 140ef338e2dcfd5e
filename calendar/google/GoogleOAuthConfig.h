#pragma once
// The OAuth client's identity and Google's endpoints. The client secret of an
// installed application is not confidential to Google, but it is still never
// written into a log line or an error text: the description redacts it.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tovren {
class BundleInfo;
}

namespace tovren::google {

struct GoogleOAuthConfig {
    static constexpr const char* infoKey = "TovrenGoogleClientID";
    static constexpr const char* secretInfoKey = "TovrenGoogleClientSecret";
    static constexpr const char* clientIdSuffix = ".apps.googleusercontent.com";
    static const std::vector<std::string>& scopes();

    GoogleOAuthConfig(std::string clientId, const std::optional<std::string>& clientSecret);

    std::string clientId;
    std::optional<std::string> clientSecret;  // only a value that passes validSecret
    std::string authorizeURL = "https://accounts.google.com/o/oauth2/v2/auth";
    std::string tokenURL = "https://oauth2.googleapis.com/token";
    std::string revokeURL = "https://oauth2.googleapis.com/revoke";
    std::string apiBase = "https://www.googleapis.com/calendar/v3";

    friend bool operator==(const GoogleOAuthConfig&, const GoogleOAuthConfig&) = default;

    // The trimmed id when it ends with the client-id suffix and holds only
    // ASCII letters, digits, "-", "." and "_".
    static std::optional<std::string> valid(const std::optional<std::string>& clientId);
    // The trimmed secret when it has 1 to 256 ASCII letters, digits, "-", "_".
    static std::optional<std::string> validSecret(const std::optional<std::string>& secret);
    // The bundle's id and secret; only when the bundle has no valid id, the
    // environment map's TOVREN_GOOGLE_CLIENT_ID / _SECRET.
    static std::optional<GoogleOAuthConfig> fromBundle(
        const BundleInfo& bundle, const std::map<std::string, std::string>& environment);

    // "GoogleOAuthConfig(clientId: <id>, clientSecret: <redacted>|none)".
    std::string description() const;
};

}  // namespace tovren::google

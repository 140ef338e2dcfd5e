/*
 * Decides which client id and secret the application signs in with. fromBundle tries the bundle
 * and then the environment, passing the id through valid, while the constructor filters the secret
 * through validSecret. A bad id means no configuration; a bad secret merely means a configuration
 * without one.
 */
#include "calendar/google/GoogleOAuthConfig.h"

#include "platform/BundleInfo.h"
#include "support/Text.h"

namespace tovren::google {
namespace {

// Compared by hand because std::isalnum depends on the locale and is undefined for negative char
// values.
bool asciiAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

const std::vector<std::string>& GoogleOAuthConfig::scopes() {
    static const std::vector<std::string> value = {
        "openid",
        "email",
        "https://www.googleapis.com/auth/calendar.calendarlist.readonly",
        "https://www.googleapis.com/auth/calendar.events",
    };
    return value;
}

// The id is stored as given, so check it with valid first.
GoogleOAuthConfig::GoogleOAuthConfig(std::string clientId,
                                     const std::optional<std::string>& clientSecret)
    : clientId(std::move(clientId)), clientSecret(validSecret(clientSecret)) {}

std::optional<std::string> GoogleOAuthConfig::valid(const std::optional<std::string>& clientId) {
    if (!clientId) return std::nullopt;
    std::string text = text::trimWhitespaceAndLineBreaks(*clientId);
    if (text.empty() || !text.ends_with(clientIdSuffix)) return std::nullopt;
    for (char c : text)
        if (!asciiAlnum(c) && c != '-' && c != '.' && c != '_') return std::nullopt;
    return text;
}

std::optional<std::string> GoogleOAuthConfig::validSecret(
    const std::optional<std::string>& secret) {
    if (!secret) return std::nullopt;
    std::string text = text::trimWhitespaceAndLineBreaks(*secret);
    if (text.empty() || text.size() > 256) return std::nullopt;
    // A "." is refused here although valid accepts it in an id: "ab-c_1" passes, "ab.c" gives
    // none.
    for (char c : text)
        if (!asciiAlnum(c) && c != '-' && c != '_') return std::nullopt;
    return text;
}

std::optional<GoogleOAuthConfig> GoogleOAuthConfig::fromBundle(
    const BundleInfo& bundle, const std::map<std::string, std::string>& environment) {
    // The two sources are not mixed: with a valid bundle id, a missing or bad bundle secret leaves
    // the secret empty and the environment is not consulted.
    if (auto id = valid(bundle.string(infoKey)))
        return GoogleOAuthConfig(*id, bundle.string(secretInfoKey));
    auto lookup = [&environment](const char* key) -> std::optional<std::string> {
        auto found = environment.find(key);
        if (found == environment.end()) return std::nullopt;
        return found->second;
    };
    auto id = valid(lookup("TOVREN_GOOGLE_CLIENT_ID"));
    if (!id) return std::nullopt;
    return GoogleOAuthConfig(*id, lookup("TOVREN_GOOGLE_CLIENT_SECRET"));
}

// Shows whether a secret is set without its value, so the text can go into a log.
std::string GoogleOAuthConfig::description() const {
    return "GoogleOAuthConfig(clientId: " + clientId +
           ", clientSecret: " + (clientSecret ? "<redacted>" : "none") + ")";
}

}  // namespace tovren::google

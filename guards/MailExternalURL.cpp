#include "guards/MailExternalURL.h"

#include "support/Url.h"

namespace tovren {

bool MailExternalURL::allows(std::string_view url) {
    const auto parts = splitUrl(url);
    // The URL splitter lower-cases the scheme: the written text decides.
    if (!parts || !url.starts_with("https:") || !parts->hasAuthority) return false;
    if (parts->user || parts->password || parts->port) return false;
    if (url == projectPage) return true;
    // The host as written, not lower-cased.
    const std::string written = "https://" + std::string(webMailHost) + "/";
    return url.starts_with(written) && parts->host == webMailHost && parts->path == "/mail/" &&
           parts->fragment && parts->fragment->starts_with("all/");
}

bool MailExternalURL::open(const std::optional<std::string>& url,
                           const std::function<void(const std::string&)>& opener) {
    if (!url || !opener || !allows(*url)) return false;
    opener(*url);
    return true;
}

}  // namespace tovren

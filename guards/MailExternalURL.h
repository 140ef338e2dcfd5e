#pragma once
// The few addresses the page may open in the default browser through the
// "tovrenExternal" bridge: a message in the web mail application, and the
// project page of the mail command-line tool. Everything else stays closed.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tovren {

class MailExternalURL {
public:
    // The web mail application's host.
    static constexpr std::string_view webMailHost = "mail.google.com";
    // The mail command-line tool's project page, matched as the whole text.
    static constexpr std::string_view projectPage = "https://github.com/pimalaya/himalaya";

    // https as written, no user, password or explicit port; then either the
    // project page exactly, or the web mail host with the path "/mail/" and a
    // fragment that begins "all/".
    static bool allows(std::string_view url);

    // Hands an allowed URL to `opener`; answers whether it did.
    static bool open(const std::optional<std::string>& url,
                     const std::function<void(const std::string&)>& opener);
};

}  // namespace tovren

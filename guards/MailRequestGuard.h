#pragma once
// The door of the mail routes: only the copy that owns the installed port,
// asked by its own page.
#include <optional>
#include <string_view>

namespace tovren {

class MailRequestGuard {
public:
    static bool allows(bool owned, unsigned short port, std::optional<std::string_view> host,
                       std::optional<std::string_view> origin,
                       std::optional<std::string_view> fetchSite,
                       std::optional<std::string_view> pageSecret, std::string_view expectedSecret,
                       unsigned short installedPort);
};

}  // namespace tovren

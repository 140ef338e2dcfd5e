#pragma once
// A partner link of the application's own scheme: "tovren://s/<code>" for a
// session, "tovren://i/<code>" for a personal invitation. The code keeps its
// prefix ("s_" or "p_") and is otherwise made of a fixed 32-character
// alphabet. Anything else, however close, is not a partner link.
#include <optional>
#include <string>
#include <string_view>

namespace tovren {

struct PartnerDeepLink {
    enum class Kind { session, personal };

    Kind kind = Kind::session;
    std::string code;

    // Upper-case letters without I and O, and the digits 2 to 9.
    static constexpr std::string_view alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

    // nullopt when the URL is not a partner link.
    static std::optional<PartnerDeepLink> parse(std::string_view url);

    static std::string_view rawValue(Kind kind);
    static std::optional<Kind> kindFromRawValue(std::string_view raw);

    bool operator==(const PartnerDeepLink&) const = default;
};

}  // namespace tovren

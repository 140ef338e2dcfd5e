#pragma once
// The door of the meeting-link routes.
#include <optional>
#include <string_view>

namespace tovren {

class TrelmarDoor {
public:
    static bool allows(std::string_view path, bool ownsPort,
                       std::optional<std::string_view> providedSecret,
                       std::string_view pageSecret);
};

} // namespace tovren

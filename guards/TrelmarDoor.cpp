#include "guards/TrelmarDoor.h"

#include "guards/RayPageGuard.h"

namespace tovren {

bool TrelmarDoor::allows(std::string_view path, bool ownsPort,
                         std::optional<std::string_view> providedSecret,
                         std::string_view pageSecret) {
    if (path != "/api/trelmar" && !path.starts_with("/api/trelmar/")) return false;
    if (!ownsPort || pageSecret.empty()) return false;
    return RayPageGuard::equal(providedSecret.value_or(""), pageSecret);
}

} // namespace tovren

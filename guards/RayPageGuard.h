#pragma once
// The door of the assistant routes and of the person actions of agent runs:
// the page door (PageDoor.h) of the copy that owns the port, for the methods
// the page uses, never for a turn's consent.
#include <map>
#include <string>
#include <string_view>

#include "support/ServerOwnership.h"

namespace tovren {

class RayPageGuard {
public:
    // `headers`: lower-case names as the request parser stores them.
    static bool allowed(ServerOwnership ownership, std::string_view method, std::string_view path,
                        const std::map<std::string, std::string>& headers, std::string_view secret,
                        unsigned short port);
};

}  // namespace tovren

#pragma once
// The door of the assistant routes and of the person actions of agent runs,
// and the constant-time comparison every secret check uses.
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
    // Constant-time text comparison; texts of different lengths are unequal.
    static bool equal(std::string_view a, std::string_view b);
};

}  // namespace tovren

#pragma once
// Applications that can never be blocked: this application and the parts of
// the desktop a person needs to get out of any situation (shell, session,
// settings, terminal, file manager, system monitor, authentication agents).
//
// On Linux an application's id is its desktop-entry id without ".desktop"
// ("org.gnome.Terminal"); the set holds the ids in lower case.
#include <string>
#include <string_view>
#include <unordered_set>

namespace tovren {

struct ProtectedApps {
    static const std::unordered_set<std::string>& bundleIDs();
    // Lower-cases the candidate first.
    static bool contains(std::string_view bundleID);
};

}  // namespace tovren

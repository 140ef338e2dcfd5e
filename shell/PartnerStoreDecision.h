#pragma once
// The partner session store of a run and what it says at launch. The store is
// made in every run and read only by the copy that owns the server, which
// must know whether the page's own stored sign-in is to be cleared.
#include <functional>
#include <memory>
#include <string_view>

#include "shell/LaunchRegistrations.h"

namespace tovren {

class PartnerSessionStore;
struct AppSettings;

struct PartnerStoreDecision {
    std::shared_ptr<PartnerSessionStore> store;
    LaunchFacts::PartnerSession session = LaunchFacts::PartnerSession::none;

    // An unreadable store is said on `writeError` and treated as holding a
    // session: nothing is cleared that might still be there.
    static PartnerStoreDecision make(const AppSettings& settings, bool development, bool owns,
                                     const std::function<void(std::string_view)>& writeError);
};

}  // namespace tovren

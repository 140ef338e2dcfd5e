/*
 * Chooses the partner session store for this launch and records whether it holds a session. The
 * store is made in either case, but it is examined only when the caller owns it.
 */
#include "shell/PartnerStoreDecision.h"

#include "partners/core/PartnerAuthCleanup.h"
#include "partners/desktop/PartnerSessionStoreChoice.h"
#include "settings/AppSettings.h"

namespace tovren {

PartnerStoreDecision PartnerStoreDecision::make(
    const AppSettings& settings, bool development, bool owns,
    const std::function<void(std::string_view)>& writeError) {
    const bool isolated = settings.flags.isolated;
    PartnerStoreDecision decision;
    // The keychain flag counts only together with isolated: set alone, it is passed on as false.
    decision.store = makePartnerSessionStore(
        {development, isolated, isolated && settings.flags.keychain});
    // Without ownership the session field keeps its default and no error is written.
    if (!owns) return decision;
    switch (PartnerAuthCleanup::launchState(*decision.store)) {
        case PartnerAuthCleanup::LaunchState::stored:
            decision.session = LaunchFacts::PartnerSession::stored;
            break;
        case PartnerAuthCleanup::LaunchState::missing:
            decision.session = LaunchFacts::PartnerSession::none;
            break;
        case PartnerAuthCleanup::LaunchState::unavailable:
            decision.session = LaunchFacts::PartnerSession::unreadable;
            writeError(PartnerAuthCleanup::unavailableLine);
            break;
    }
    return decision;
}

}  // namespace tovren

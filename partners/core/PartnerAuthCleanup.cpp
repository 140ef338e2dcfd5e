/*
 * Maps one store read to a launch state by presence alone: even an empty stored text is `stored`.
 */
#include "partners/core/PartnerAuthCleanup.h"

#include "partners/core/PartnerSessionStore.h"

namespace tovren::PartnerAuthCleanup {

LaunchState launchState(PartnerSessionStore& store) {
    try {
        return store.get() ? LaunchState::stored : LaunchState::missing;
    } catch (...) {
        return LaunchState::unavailable;
    }
}

}  // namespace tovren::PartnerAuthCleanup

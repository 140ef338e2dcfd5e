/*
 * Turns one store read into a launch state; an exception of any type becomes a value here.
 */
#include "partners/PartnerAuthCleanup.h"

#include "partners/PartnerSessionStore.h"

namespace tovren::PartnerAuthCleanup {

LaunchState launchState(PartnerSessionStore& store) {
    try {
        return store.get() ? LaunchState::stored : LaunchState::missing;
    } catch (...) {
        return LaunchState::unavailable;
    }
}

}  // namespace tovren::PartnerAuthCleanup

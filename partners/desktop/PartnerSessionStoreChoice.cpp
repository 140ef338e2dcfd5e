/*
 * Picks the session store from the run's flags, tested in a fixed order where the first match
 * decides.
 */
#include "partners/desktop/PartnerSessionStoreChoice.h"

#include "partners/desktop/KeychainPartnerSessionStore.h"
#include "partners/core/QAPartnerSessionStore.h"

namespace tovren {

std::shared_ptr<PartnerSessionStore> makePartnerSessionStore(const PartnerStoreRun& run) {
    // Tested first, so development with isolated still gives the development service, not the
    // in-memory store.
    if (run.development) {
        return std::make_shared<KeychainPartnerSessionStore>(
            KeychainPartnerSessionStore::developmentService);
    }
    // Returning here leaves keychain without effect unless isolated is set.
    if (!run.isolated) return std::make_shared<KeychainPartnerSessionStore>();
    if (run.keychain) {
        return std::make_shared<KeychainPartnerSessionStore>(
            KeychainPartnerSessionStore::testService);
    }
    return std::make_shared<QAPartnerSessionStore>();
}

}  // namespace tovren

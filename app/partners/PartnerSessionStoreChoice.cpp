/*
 * Picks the partner session store for a run from its flags, testing development first, so that
 * flag decides even when isolated is also set; keychain counts only in an isolated run.
 */
#include "app/partners/PartnerSessionStoreChoice.h"

#include "app/partners/KeychainPartnerSessionStore.h"
#include "partners/QAPartnerSessionStore.h"

namespace tovren {

std::shared_ptr<PartnerSessionStore> makePartnerSessionStore(const PartnerStoreRun& run) {
    if (run.development) {
        return std::make_shared<KeychainPartnerSessionStore>(
            KeychainPartnerSessionStore::developmentService);
    }
    if (!run.isolated) return std::make_shared<KeychainPartnerSessionStore>();
    if (run.keychain) {
        return std::make_shared<KeychainPartnerSessionStore>(
            KeychainPartnerSessionStore::testService);
    }
    // Reached only with isolated set and keychain unset.
    return std::make_shared<QAPartnerSessionStore>();
}

}  // namespace tovren

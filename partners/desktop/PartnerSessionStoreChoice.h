#pragma once
// The partner session store of a run: the development channel's own keychain
// service; a test run's in-memory store, or with --qa-keychain the test
// service in the keychain; otherwise the default service.
#include <memory>

namespace tovren {

class PartnerSessionStore;

struct PartnerStoreRun {
    bool development = false;
    bool isolated = false;  // --qa-isolated
    bool keychain = false;  // --qa-keychain, only read in a test run
};

std::shared_ptr<PartnerSessionStore> makePartnerSessionStore(const PartnerStoreRun& run);

}  // namespace tovren

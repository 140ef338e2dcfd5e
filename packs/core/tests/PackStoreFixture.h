#pragma once
// A pack store in a temporary folder, with a signing key and a forged build
// whose catalogue lists it.
#include <gtest/gtest.h>

#include "packs/core/catalogue/StreamStore.h"
#include "packs/testkit/PackForge.h"
#include "packs/core/tests/PackFiles.h"

namespace tovren::packtest {

class PackStoreFixture : public ::testing::Test {
protected:
    TempFolder temp;
    testkit::PackSigner signer;
    testkit::ForgedBuild rain = testkit::ForgedBuild::make();
    StreamStore store{temp.path() / "packs"};

    std::string catalogueOf(const std::vector<const testkit::ForgedBuild*>& builds,
                            std::int64_t sequence = 1) {
        return signer.catalogue(sequence, builds);
    }

    StreamBuild install(const testkit::ForgedBuild& b) {
        return store.install(b.entry(), b.files(), catalogueOf({&b}), signer.publicKey(), false);
    }

    std::filesystem::path releaseFolder(const testkit::ForgedBuild& b) {
        const StreamEntry e = b.entry();
        return store.root() / "builds" / e.mode / e.id / e.release;
    }
};

}  // namespace tovren::packtest

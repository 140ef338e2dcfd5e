// The keychain session store against a real Secret Service on a private bus.
#include <gtest/gtest.h>

#include "SecretServiceFixture.h"
#include "partners/desktop/KeychainPartnerSessionStore.h"
#include "partners/desktop/PartnerSessionStoreChoice.h"
#include "partners/core/PartnerAuthCleanup.h"
#include "partners/core/PartnerBridgeError.h"
#include "partners/core/QAPartnerSessionStore.h"
#include "platform/SecretStore.h"

namespace tovren {
namespace {

using KeychainStore = KeychainPartnerSessionStore;

// Adds nothing to the base fixture; it gives these tests their own suite name.
class PartnerKeychain : public test::SecretServiceTest {};

TEST_F(PartnerKeychain, StoresReplacesAndRemovesTheSession) {
    KeychainStore store;
    EXPECT_EQ(store.get(), std::nullopt);
    store.remove();  // nothing there: success
    // An empty keychain is reported as missing, which is distinct from the unavailable state of
    // one that cannot be read.
    EXPECT_EQ(PartnerAuthCleanup::launchState(store), PartnerAuthCleanup::LaunchState::missing);

    store.set("first");
    // The non-ASCII letter takes two bytes in UTF-8, so the reads below also show that the text
    // comes back unchanged.
    store.set("sëcond session");  // replaces, no duplicate item
    EXPECT_EQ(store.get(), "sëcond session");
    EXPECT_EQ(PartnerAuthCleanup::launchState(store), PartnerAuthCleanup::LaunchState::stored);
    // The item is where other tools find it.
    EXPECT_EQ(run("secret-tool lookup service com.quelvarion.TovrenWeb.partners.auth account "
                  "supabase.auth.session 2>/dev/null"),
              "sëcond session");

    // Each service is its own item.
    KeychainStore testRun(KeychainStore::testService);
    // Both stores use the same account, so only the service name keeps their items apart.
    EXPECT_EQ(testRun.get(), std::nullopt);
    testRun.set("qa");
    EXPECT_EQ(store.get(), "sëcond session");

    store.remove();
    EXPECT_EQ(store.get(), std::nullopt);
    // Removing one service's session must leave the other's in place.
    EXPECT_EQ(testRun.get(), "qa");
    testRun.remove();
}

TEST_F(PartnerKeychain, ASecretThatIsNotTextIsUnavailable) {
    // Stored as bytes: newer secret-tool refuses a secret that is not UTF-8.
    secrets::store("com.quelvarion.TovrenWeb.dev.partners.auth", "supabase.auth.session", "x",
                   "\xff\xfe");
    // The bytes ff and fe never occur in UTF-8, so get finds the item but must refuse its content.
    KeychainStore store(KeychainStore::developmentService);
    try {
        store.get();
        // Reached only when get does not throw; without it the test would pass in that case.
        ADD_FAILURE() << "a secret that is not UTF-8 was read";
    } catch (const PartnerBridgeError& error) {
        EXPECT_EQ(error.code(), "unavailable");
    }
    // launchState turns the store's exception into a state, so the caller needs no try.
    EXPECT_EQ(PartnerAuthCleanup::launchState(store), PartnerAuthCleanup::LaunchState::unavailable);
    // remove clears by attributes without reading the secret, so an unreadable item can still be
    // deleted and the store then reads as empty.
    store.remove();
    EXPECT_EQ(store.get(), std::nullopt);
}

// A plain TEST is enough: building a store only keeps the service name, and nothing here reads or
// writes a secret.
TEST(PartnerSessionStoreChoice, EachRunGetsItsStore) {
    struct Case {
        PartnerStoreRun run;
        const char* service;  // nullptr: the in-memory store
    };
    // The flags are in the order development, isolated, keychain. The second row shows keychain
    // ignored outside a test run, and the last shows development winning over isolated.
    const Case cases[] = {
        {{false, false, false}, KeychainStore::defaultService},
        {{false, false, true}, KeychainStore::defaultService},
        {{false, true, false}, nullptr},
        {{false, true, true}, KeychainStore::testService},
        {{true, false, false}, KeychainStore::developmentService},
        {{true, true, false}, KeychainStore::developmentService},
    };
    for (const auto& c : cases) {
        const auto store = makePartnerSessionStore(c.run);
        const auto* keychain = dynamic_cast<KeychainStore*>(store.get());
        if (c.service) {
            // ASSERT stops the test here, since the next line would dereference a null pointer.
            ASSERT_NE(keychain, nullptr) << c.service;
            EXPECT_EQ(keychain->service(), c.service);
        } else {
            // Names the expected type, so some other store that is merely not the keychain one
            // would fail.
            EXPECT_NE(dynamic_cast<QAPartnerSessionStore*>(store.get()), nullptr);
        }
    }
}

}  // namespace
}  // namespace tovren

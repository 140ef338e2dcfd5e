/*
 * Checks that a Google account comes back unchanged from the Secret Service keyring, from its JSON
 * text and from the in-memory store. The keyring test runs in a fixture that starts a private
 * service and clears both account names it uses, so nothing left from an earlier run can affect
 * it. The JSON and in-memory tests need no service and stand outside the fixture.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "testkit/PrivateSecretService.h"
#include "calendar/google/GoogleAccountStore.h"
#include "calendar/google/GoogleKeychainStore.h"
#include "support/Json.h"

namespace tovren::google {
namespace {

// Against a private Secret Service (testkit/PrivateSecretService.h).
class PrivateSecretService : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here leaves SetUp before the removals below, and GoogleTest then skips
        // the test body.
        ASSERT_EQ(testkit::PrivateSecretService::startOnce(),
                  testkit::PrivateSecretService::State::ready)
            << "the private Secret Service did not start";
        // Each test starts from an empty keyring.
        GoogleKeychainStore("default").remove();
        GoogleKeychainStore("other").remove();
    }
};

TEST_F(PrivateSecretService, StoresReadsReplacesAndDeletesTheAccount) {
    GoogleKeychainStore store("default");
    EXPECT_EQ(store.read(), std::nullopt);
    // Removing an item that does not exist must not throw.
    EXPECT_NO_THROW(store.remove());

    // The fraction .25 is exact in a double, so the comparison fails if the store rounds the
    // expiry.
    const GoogleAccount first{"a1",         "r1",           1715000000123.25,
                              std::nullopt, "openid email", std::nullopt};
    store.write(first);
    EXPECT_EQ(store.read(), first);

    // Differs from the first account in each field, so a value left over from the old item would
    // show.
    const GoogleAccount second{"a2", "r2", 5, "me@example.com", "s", std::vector<std::string>{}};
    store.write(second);
    EXPECT_EQ(store.read(), second);
    // Another account name is another item.
    EXPECT_EQ(GoogleKeychainStore("other").read(), std::nullopt);
    // Exactly one item holds the account after two writes.
    EXPECT_EQ(
        std::system(
            "test $(secret-tool search --all service app.tovren.google 2>&1 | grep -c '^\\[') = 1"),
        0);

    store.remove();
    EXPECT_EQ(store.read(), std::nullopt);
    EXPECT_NO_THROW(store.remove());
}

TEST(GoogleAccount, JsonFormKeepsAbsenceAndFractions) {
    const GoogleAccount bare{"a", "r", 1.5, std::nullopt, "s", std::nullopt};
    // Parsed before comparing, so key order does not matter. Absent fields must leave out their
    // key, not write null.
    EXPECT_EQ(Json::parse(bare.toJson()),
              Json::parse(R"({"access":"a","refresh":"r","expiry":1.5,"scope":"s"})"));
    EXPECT_EQ(GoogleAccount::fromJson(bare.toJson()), bare);
    // An empty selection is not the same as an absent one and must survive as [].
    const GoogleAccount none{"a", "r", 2, "e", "s", std::vector<std::string>{}};
    EXPECT_EQ(Json::parse(none.toJson())["selected"], Json::array());
    EXPECT_EQ(GoogleAccount::fromJson(none.toJson()), none);
    // On reading, an explicit null counts as absent and the unknown key "x" is ignored.
    EXPECT_EQ(GoogleAccount::fromJson(
                  R"({"access":"a","refresh":"r","expiry":1,"email":null,"scope":"s","x":1})"),
              (GoogleAccount{"a", "r", 1, std::nullopt, "s", std::nullopt}));
    // In order: scope missing, expiry as text, a number in the selection, an array instead of an
    // object, and no JSON.
    for (const char* broken :
         {R"({"access":"a","refresh":"r","expiry":1})", R"({"access":"a","refresh":"r",
                                  "expiry":"1","scope":"s"})",
          R"({"access":"a","refresh":"r","expiry":1,"scope":"s",
                                  "selected":[1]})",
          "[]", "not json"})
        EXPECT_EQ(GoogleAccount::fromJson(broken), std::nullopt) << broken;
}

TEST(MemoryGoogleAccountStore, KeepsTheAccountUntilReplacedOrDeleted) {
    const GoogleAccount account{"a", "r", 1, std::nullopt, "s", std::nullopt};
    MemoryGoogleAccountStore store(account);
    EXPECT_EQ(store.read(), account);
    store.remove();
    EXPECT_EQ(store.read(), std::nullopt);
}

}  // namespace
}  // namespace tovren::google

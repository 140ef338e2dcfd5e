// The keychain store against a real Secret Service: gnome-keyring-daemon on a
// private session bus, in a temporary home, started and stopped by the test.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "health/HealthKeychain.h"
#include "health/HealthNative.h"
#include "health/HealthNativeError.h"
#include "health/tests/FakeHealthPeer.h"
#include "support/Json.h"
#include "testkit/MissingComponent.h"
#include "testkit/PrivateSecretService.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;

std::string run(const std::string& command) { return testkit::PrivateSecretService::run(command); }

class SecretServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        using State = testkit::PrivateSecretService::State;
        const State state = testkit::PrivateSecretService::startOnce();
        if (state == State::notInstalled)
            TOVREN_SKIP_MISSING("gnome-keyring-daemon and dbus-daemon are not installed");
        ASSERT_EQ(state, State::ready) << "the private Secret Service did not start";
    }
};

TEST_F(SecretServiceTest, KeepsReplacesAndRemovesTokensAndTheInstallIdentifier) {
    HealthKeychain keychain;
    EXPECT_FALSE(keychain.read("whoop"));
    HealthTokens first{"access-1", "refresh-1", 1700000300.5, "offline", 1700000000.0};
    HealthTokens second = first;
    second.accessToken = "access-2";
    keychain.write("whoop", first);
    keychain.write("whoop", second);  // replaces, no duplicate item
    EXPECT_EQ(keychain.read("whoop"), second);
    EXPECT_FALSE(keychain.read("oura"));

    // The item is where other tools find it: service and account attributes.
    std::string found =
        run("secret-tool lookup service app.tovren.health account whoop 2>/dev/null");
    EXPECT_EQ(found, second.toJson());

    // The install identifier lives beside the vendors without colliding.
    keychain.writeData("install-id", "identifier");
    EXPECT_EQ(keychain.readData("install-id"), "identifier");
    EXPECT_EQ(keychain.read("whoop"), second);

    // A record that is not token JSON fails to decode, and can still be removed.
    keychain.writeData("oura", "not json");
    EXPECT_THROW(keychain.read("oura"), HealthTokensDecodingError);
    keychain.remove("oura");
    keychain.remove("oura");
    EXPECT_FALSE(keychain.read("oura"));
    keychain.remove("whoop");
    EXPECT_FALSE(keychain.read("whoop"));
    keychain.removeData("install-id");
}

TEST_F(SecretServiceTest, FirstAuthServiceCallCreatesTheInstallIdentifierOnce) {
    healthtest::FakeHealthPeer auth;
    auth.route("POST /refresh", healthtest::PeerReply{200, R"({"error":"nothing"})"});
    HealthNativeSettings settings;
    settings.authBaseForTests = auth.base();
    HealthNative native(settings);  // not isolated: the keychain keeps the identifier
    HealthKeychain keychain;
    EXPECT_FALSE(keychain.readData("install-id"));
    native.auth("refresh", Json::object());
    auto stored = keychain.readData("install-id");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), 43u);
    native.auth("refresh", Json::object());
    auto requests = auth.received("POST /refresh");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].headers.at("x-tovren-install"), *stored);
    EXPECT_EQ(requests[1].headers.at("x-tovren-install"), *stored);
    keychain.removeData("install-id");
}

}  // namespace
}  // namespace tovren

// The keychain store against a real Secret Service: gnome-keyring-daemon on a
// private session bus, in a temporary home, started and stopped by the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/health/HealthKeychain.h"
#include "app/health/HealthNative.h"
#include "app/health/HealthNativeError.h"
#include "app/health/tests/FakeHealthPeer.h"
#include "support/Json.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;

std::string run(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    ::pclose(pipe);
    return output;
}

class SecretServiceTest : public ::testing::Test {
protected:
    // One private service per process: libsecret keeps its first connection
    // to the bus, so the service outlives repeated runs of the suite and
    // stops when the process exits.
    static void SetUpTestSuite() {
        if (started_) return;
        started_ = true;
        if (std::system("command -v gnome-keyring-daemon >/dev/null && command -v dbus-daemon "
                        ">/dev/null") != 0)
            return;
        installed_ = true;
        char pattern[] = "/tmp/tovren-keyring-XXXXXX";
        root_ = ::mkdtemp(pattern);
        for (const char* sub : {"home", "config", "data", "cache", "runtime"})
            fs::create_directories(root_ / sub);
        fs::permissions(root_ / "runtime", fs::perms::owner_all);
        // The bus passes its environment to the services it starts.
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        std::string bus = run("dbus-daemon --session --fork --print-address=1 --print-pid=1");
        auto newline = bus.find('\n');
        if (newline == std::string::npos) return;
        std::string address = bus.substr(0, newline);
        busPid_ = std::stoi(bus.substr(newline + 1));
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        run("printf '%s' 'test-password' | gnome-keyring-daemon --unlock --components=secrets");
        // The daemon claims its bus name shortly after it returns.
        for (int attempt = 0; attempt < 100 && keyringPid_ <= 0; ++attempt) {
            keyringPid_ = secretServicePid();
            if (keyringPid_ <= 0) ::usleep(50000);
        }
        ready_ = keyringPid_ > 0;
        std::atexit(stopService);
    }
    static void stopService() {
        if (keyringPid_ > 0) ::kill(keyringPid_, SIGTERM);
        if (busPid_ > 0) ::kill(busPid_, SIGTERM);
        if (!root_.empty()) fs::remove_all(root_);
    }
    // The process that owns the Secret Service name on the private bus.
    static int secretServicePid() {
        std::string reply = run(
            "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
            "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets "
            "2>/dev/null");
        auto at = reply.find("uint32 ");
        return at == std::string::npos ? 0 : std::atoi(reply.c_str() + at + 7);
    }
    void SetUp() override {
        if (!installed_) GTEST_SKIP() << "gnome-keyring-daemon and dbus-daemon are not installed";
        ASSERT_TRUE(ready_) << "the private Secret Service did not start";
    }

    static inline fs::path root_;
    static inline int busPid_ = 0;
    static inline int keyringPid_ = 0;
    static inline bool started_ = false;
    static inline bool installed_ = false;
    static inline bool ready_ = false;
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

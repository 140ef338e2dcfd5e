#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "google-calendar/GoogleAccountStore.h"
#include "google-calendar/GoogleKeychainStore.h"
#include "support/Json.h"

namespace tovren::google {
namespace {

// A private session bus with gnome-keyring's Secret Service on it, in a
// temporary HOME; both are stopped when the test ends.
class PrivateSecretService : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tovren-keyring-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        for (const char* folder : {"home", "config", "data", "cache", "runtime"})
            std::filesystem::create_directories(root_ / folder);
        std::filesystem::permissions(root_ / "runtime", std::filesystem::perms::owner_all);
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");

        FILE* bus = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
        ASSERT_NE(bus, nullptr);
        char address[512] = {}, pid[64] = {};
        const bool read =
            std::fgets(address, sizeof address, bus) && std::fgets(pid, sizeof pid, bus);
        ::pclose(bus);
        ASSERT_TRUE(read) << "dbus-daemon did not start";
        std::string addressText = address;
        addressText.erase(addressText.find_last_not_of("\r\n") + 1);
        busPid_ = std::atoi(pid);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", addressText.c_str(), 1);

        int input[2];
        ASSERT_EQ(::pipe(input), 0);
        keyringPid_ = ::fork();
        if (keyringPid_ == 0) {
            ::dup2(input[0], STDIN_FILENO);
            ::close(input[0]);
            ::close(input[1]);
            ::execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--unlock",
                     "--components=secrets", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(input[0]);
        // A non-empty password makes an unlocked default collection.
        const std::string password = "test-password";
        ASSERT_EQ(::write(input[1], password.data(), password.size()),
                  static_cast<ssize_t>(password.size()));
        ::close(input[1]);
        ASSERT_EQ(std::system("gdbus wait --session --timeout 10 org.freedesktop.secrets"), 0)
            << "the Secret Service did not appear on the private bus";
    }

    void TearDown() override {
        if (keyringPid_ > 0) {
            ::kill(keyringPid_, SIGTERM);
            ::waitpid(keyringPid_, nullptr, 0);
        }
        if (busPid_ > 0) ::kill(busPid_, SIGTERM);
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    std::filesystem::path root_;
    pid_t busPid_ = 0;
    pid_t keyringPid_ = 0;
};

TEST_F(PrivateSecretService, StoresReadsReplacesAndDeletesTheAccount) {
    GoogleKeychainStore store("default");
    EXPECT_EQ(store.read(), std::nullopt);
    EXPECT_NO_THROW(store.remove());

    const GoogleAccount first{"a1",         "r1",           1715000000123.25,
                              std::nullopt, "openid email", std::nullopt};
    store.write(first);
    EXPECT_EQ(store.read(), first);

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
    EXPECT_EQ(Json::parse(bare.toJson()),
              Json::parse(R"({"access":"a","refresh":"r","expiry":1.5,"scope":"s"})"));
    EXPECT_EQ(GoogleAccount::fromJson(bare.toJson()), bare);
    const GoogleAccount none{"a", "r", 2, "e", "s", std::vector<std::string>{}};
    EXPECT_EQ(Json::parse(none.toJson())["selected"], Json::array());
    EXPECT_EQ(GoogleAccount::fromJson(none.toJson()), none);
    EXPECT_EQ(GoogleAccount::fromJson(
                  R"({"access":"a","refresh":"r","expiry":1,"email":null,"scope":"s","x":1})"),
              (GoogleAccount{"a", "r", 1, std::nullopt, "s", std::nullopt}));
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

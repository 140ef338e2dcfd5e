/*
 * Checks the keyring store against a running Secret Service, and the account's JSON form and the
 * in-memory store without one. The first fixture test to run starts a bus and a keyring daemon,
 * and later tests in the process reuse them. Startup problems are kept as text in the shared
 * instance, and SetUp turns that text into a test failure. An exit handler stops the daemons and
 * deletes their folder.
 */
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
// temporary HOME. It is started once per process (libsecret and GDBus keep
// their connection to the session bus for the life of the process) and
// stopped when the process exits.
class PrivateSecretService : public ::testing::Test {
protected:
    // What stop() has to clean up. A pid of 0 means not started, and a failed fork leaves -1;
    // stop() signals positive values only, because kill() gives 0 and -1 the meaning of whole
    // groups of processes.
    struct Instance {
        std::filesystem::path root;
        pid_t busPid = 0;
        pid_t keyringPid = 0;
        std::string failure;  // empty when it runs
    };

    static Instance& instance() {
        // Allocated once and not freed, so the instance still exists when stop() reads it during
        // process exit.
        static Instance* running = start();
        return *running;
    }

    void SetUp() override {
        // A fatal failure here keeps the test body from running, so no test goes on without the
        // private bus.
        ASSERT_EQ(instance().failure, "");
        // Each test starts from an empty keyring.
        GoogleKeychainStore("default").remove();
        GoogleKeychainStore("other").remove();
    }

private:
    static Instance* start() {
        auto* out = new Instance;
        // A writable array, because mkdtemp replaces the six X characters in place.
        char pattern[] = "/tmp/tovren-keyring-XXXXXX";
        // The comma operator stores the message first and then returns out; the other early
        // returns below work the same way.
        if (!::mkdtemp(pattern)) return out->failure = "no temporary folder", out;
        out->root = pattern;
        for (const char* folder : {"home", "config", "data", "cache", "runtime"})
            std::filesystem::create_directories(out->root / folder);
        // The runtime directory must be accessible to its owner alone, as the XDG rules for
        // XDG_RUNTIME_DIR demand.
        std::filesystem::permissions(out->root / "runtime", std::filesystem::perms::owner_all);
        ::setenv("HOME", (out->root / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (out->root / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (out->root / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (out->root / "cache").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (out->root / "runtime").c_str(), 1);
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        // Registered before either daemon starts, so a later early return still gets its folder
        // and any running daemon cleaned up.
        std::atexit(stop);

        // With --fork the launched process exits once the daemon is in the background, so pclose()
        // does not wait for the bus to end. Address and pid both go to standard output, one line
        // each, and are read in that order.
        FILE* bus = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
        if (!bus) return out->failure = "dbus-daemon did not start", out;
        char address[512] = {}, pid[64] = {};
        const bool read =
            std::fgets(address, sizeof address, bus) && std::fgets(pid, sizeof pid, bus);
        ::pclose(bus);
        if (!read) return out->failure = "dbus-daemon did not start", out;
        std::string addressText = address;
        // Cuts the line ending: for "abc\n" the last other character is at 2, so erasing starts at
        // 3. If nothing else is there, npos + 1 wraps to 0 and the text becomes empty.
        addressText.erase(addressText.find_last_not_of("\r\n") + 1);
        out->busPid = std::atoi(pid);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", addressText.c_str(), 1);

        // Carries the unlock password to the daemon's standard input. The child closes its own
        // copies of both ends, since a write end left open there would keep it from ever seeing
        // end of file.
        int input[2];
        if (::pipe(input) != 0) return out->failure = "no pipe", out;
        out->keyringPid = ::fork();
        // The bus address is already in the environment, so the child inherits it. If the exec
        // fails, _exit() skips the exit handlers; otherwise the child would run stop() and delete
        // the parent's folder.
        if (out->keyringPid == 0) {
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
        const bool written = ::write(input[1], password.data(), password.size()) ==
                             static_cast<ssize_t>(password.size());
        ::close(input[1]);
        // The daemon needs time to claim its name on the bus, so this blocks for up to 10 seconds.
        // A timeout or a gdbus that cannot run gives a nonzero status and becomes the failure
        // text.
        if (!written ||
            std::system("gdbus wait --session --timeout 10 org.freedesktop.secrets") != 0)
            out->failure = "the Secret Service did not appear on the private bus";
        return out;
    }

    // The keyring daemon goes first, while its bus is still up, and is reaped because it is a
    // direct child. The bus daemon forked itself away, so it can only be signalled.
    static void stop() {
        Instance& running = instance();
        if (running.keyringPid > 0) {
            ::kill(running.keyringPid, SIGTERM);
            ::waitpid(running.keyringPid, nullptr, 0);
        }
        if (running.busPid > 0) ::kill(running.busPid, SIGTERM);
        // The overload taking an error code is used because an exception leaving an exit handler
        // would terminate the process.
        std::error_code ignored;
        if (!running.root.empty()) std::filesystem::remove_all(running.root, ignored);
    }
};

TEST_F(PrivateSecretService, StoresReadsReplacesAndDeletesTheAccount) {
    GoogleKeychainStore store("default");
    EXPECT_EQ(store.read(), std::nullopt);
    EXPECT_NO_THROW(store.remove());

    // The expiry has a fraction that a double holds exactly, so the equality check shows that
    // storing it loses nothing.
    const GoogleAccount first{"a1",         "r1",           1715000000123.25,
                              std::nullopt, "openid email", std::nullopt};
    store.write(first);
    EXPECT_EQ(store.read(), first);

    // An empty selection is a different value from the absent one in the first account, and the
    // round trip has to keep them apart.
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

// Absent optional fields leave no key behind, while an empty selection is written as an empty
// array.
TEST(GoogleAccount, JsonFormKeepsAbsenceAndFractions) {
    const GoogleAccount bare{"a", "r", 1.5, std::nullopt, "s", std::nullopt};
    EXPECT_EQ(Json::parse(bare.toJson()),
              Json::parse(R"({"access":"a","refresh":"r","expiry":1.5,"scope":"s"})"));
    EXPECT_EQ(GoogleAccount::fromJson(bare.toJson()), bare);
    const GoogleAccount none{"a", "r", 2, "e", "s", std::vector<std::string>{}};
    EXPECT_EQ(Json::parse(none.toJson())["selected"], Json::array());
    EXPECT_EQ(GoogleAccount::fromJson(none.toJson()), none);
    // On reading, a null email counts as absent and the unknown key x is ignored.
    EXPECT_EQ(GoogleAccount::fromJson(
                  R"({"access":"a","refresh":"r","expiry":1,"email":null,"scope":"s","x":1})"),
              (GoogleAccount{"a", "r", 1, std::nullopt, "s", std::nullopt}));
    // Each text breaks one thing: scope missing, expiry as a string, a number inside selected, an
    // array at the top, no JSON at all. One bad part rejects the whole account instead of leaving
    // a partly filled one.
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

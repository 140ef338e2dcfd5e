// GNOME Shell as one of the compositors the Wayland desktop steps walk: the
// app's own code puts the extension in place for the shell's version and
// enables it before the shell starts, as at a person's next login; the
// back-end then finds it running.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "CompositorUnderTest.h"
#include "PrivateGnomeShell.h"
#include "blocker/host/gnome/GnomeExtensionState.h"
#include "blocker/host/gnome/GnomeShellDesktop.h"
#include "blocker/host/gnome/GnomeShellExtension.h"
#include "platform/GObjectPtr.h"
#include "support/AtomicFile.h"

namespace tovren::hosttest {

namespace {

using gnometest::PrivateGnomeShell;

// "48.7-0+deb13u2" -> 48.
int gnomeMajorOf(const std::string& version) {
    int major = 0;
    for (char c : version) {
        if (c < '0' || c > '9') break;
        major = major * 10 + (c - '0');
    }
    return major;
}

// Extensions of the tests' own beside ours, each in a state the shell must
// name: one for an older shell only, one that throws when turned on, one
// never turned on, one put in place after the shell started, one absent.
constexpr const char* gnomeOutdated = "tovren-test-outdated@tests.invalid";
constexpr const char* gnomeBroken = "tovren-test-broken@tests.invalid";
constexpr const char* gnomeOff = "tovren-test-off@tests.invalid";
constexpr const char* gnomeLate = "tovren-test-late@tests.invalid";
constexpr const char* gnomeAbsent = "tovren-test-absent@tests.invalid";

std::filesystem::path gnomeTestExtensionFolder(const std::string& uuid) {
    return GnomeShellExtension::installFolder().parent_path() / uuid;
}

void putTestExtension(const std::string& uuid, const std::string& versions, int major) {
    const auto folder = gnomeTestExtensionFolder(uuid);
    std::filesystem::create_directories(folder);
    atomicReplace(folder / "metadata.json",
                  "{\"uuid\": \"" + uuid + "\", \"name\": \"" + uuid +
                      "\", \"description\": \"a test's\", \"shell-version\": [" + versions +
                      "]}\n");
    atomicReplace(folder / "extension.js",
                  major >= 45 ? "export default class Broken {\n"
                                "    enable() { throw new Error('broken on purpose'); }\n"
                                "    disable() {}\n}\n"
                              : "function init() {\n"
                                "    return {enable() { throw new Error('broken on purpose'); },\n"
                                "            disable() {}};\n}\n");
}

class GnomeUnderTest final : public CompositorUnderTest {
public:
    explicit GnomeUnderTest(const testkit::DebianRoot* root)
        : shell_(PrivateGnomeShell::prepared(root)),
          version_(installedVersion("gnome-shell", root)) {
        const int major = gnomeMajorOf(version_);
        { GnomeShellDesktop installing({TOVREN_TEST_GNOME_EXTENSION_SOURCE, major}); }
        const std::string thisShell = "\"" + std::to_string(major) + "\"";
        putTestExtension(gnomeOutdated, "\"42\"", major);
        putTestExtension(gnomeBroken, thisShell, major);
        putTestExtension(gnomeOff, thisShell, major);
        // A new account's first login shows GNOME's welcome tour over
        // everything: the tests' account has seen it.
        GObjectPtr<GSettings> settings(g_settings_new("org.gnome.shell"));
        g_settings_set_string(settings.get(), "welcome-dialog-last-shown-version", "999");
        GStrv enabled = g_settings_get_strv(settings.get(), "enabled-extensions");
        std::vector<const char*> more(enabled, enabled + g_strv_length(enabled));
        for (const char* uuid : {gnomeOutdated, gnomeBroken, gnomeLate}) more.push_back(uuid);
        more.push_back(nullptr);
        g_settings_set_strv(settings.get(), "enabled-extensions", more.data());
        g_strfreev(enabled);
        g_settings_sync();
        shell_.startShell(failure_);
    }

    std::string failure() const override { return failure_; }
    std::filesystem::path socket() const override { return shell_.socket(); }
    std::filesystem::path runtime() const override { return shell_.folder() / "runtime"; }
    std::string busAddress() const override {
        const char* address = getenv("DBUS_SESSION_BUS_ADDRESS");
        return address ? address : "";
    }
    std::string version() const override { return version_; }
    DesktopAbilities abilities() const override { return {true, true, true, true}; }

    std::unique_ptr<DesktopSession> connect() override {
        auto desktop = std::make_unique<GnomeShellDesktop>(GnomeShellDesktop::Options{});
        if (!gnometest::runGnomeUntil([&] { return !desktop->needsLogOut(); },
                                      std::chrono::seconds(60))) {
            ADD_FAILURE() << "the extension never answered on the bus: "
                          << describeDesktopHelper("GNOME Shell's extension",
                                                   desktop->helperState());
            return nullptr;
        }
        EXPECT_EQ(desktop->helperState().kind, DesktopHelperState::Kind::running);
        return desktop;
    }

    // GNOME's reason for each state of an extension, as the shell of this
    // version numbers it.
    void expectHelperStatesTold() override {
        using Kind = DesktopHelperState::Kind;
        GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
        ASSERT_TRUE(bus);
        const auto stateOf = [&](const char* uuid) {
            return gnomeExtensionState(readGnomeExtensionFacts(bus.get(), uuid));
        };
        const auto shellVersion = readGnomeExtensionFacts(bus.get(), gnomeOff).shellVersion;
        EXPECT_EQ(stateOf(GnomeShellExtension::uuid).kind, Kind::running);
        EXPECT_EQ(stateOf(gnomeOutdated), (DesktopHelperState{Kind::outOfDate,
                                                               "GNOME Shell " + shellVersion}));
        EXPECT_FALSE(shellVersion.empty());
        // The shell may still be turning the broken one on when asked first.
        DesktopHelperState broken;
        EXPECT_TRUE(gnometest::runGnomeUntil([&] {
            broken = stateOf(gnomeBroken);
            return broken.kind != Kind::starting;
        }));
        EXPECT_EQ(broken.kind, Kind::failed);
        EXPECT_NE(broken.detail.find("broken on purpose"), std::string::npos) << broken.detail;
        EXPECT_EQ(stateOf(gnomeOff).kind, Kind::disabled);
        // The shell looks for extensions once, at its start, and knows them
        // all before it loads any: the broken one known, this one comes late.
        putTestExtension(gnomeLate, "\"" + std::to_string(gnomeMajorOf(version_)) + "\"",
                         gnomeMajorOf(version_));
        EXPECT_EQ(stateOf(gnomeLate).kind, Kind::needsLogOut);
        EXPECT_EQ(stateOf(gnomeAbsent).kind, Kind::notInstalled);
    }

private:
    PrivateGnomeShell& shell_;
    std::string version_;
    std::string failure_;
};

}  // namespace

std::unique_ptr<CompositorUnderTest> startGnomeShell(const testkit::DebianRoot* root) {
    return std::make_unique<GnomeUnderTest>(root);
}

}  // namespace tovren::hosttest

// The GNOME Shell extension before any shell runs: the launch puts it in
// place and enables it, blocking tells the person why it does not run, and
// one source serves both formats the shell loads. Its file sorts first among the GNOME tests, so that in a run
// of the whole executable it comes before any test starts the shell.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "NotificationWatch.h"
#include "PrivateGnomeShell.h"
#include "blocker/host/DesktopBlockerHost.h"
#include "blocker/host/DesktopHelperSetup.h"
#include "blocker/host/DesktopSessionFactory.h"
#include "blocker/host/gnome/GnomeShellDesktop.h"
#include "blocker/host/gnome/GnomeShellExtension.h"
#include "platform/GObjectPtr.h"
#include "support/AtomicFile.h"

namespace tovren {
namespace {

using gnometest::PrivateGnomeShell;

const std::filesystem::path gnomeInstallSource = TOVREN_TEST_GNOME_EXTENSION_SOURCE;

bool gnomeInstallHas(const std::vector<std::string>& values, const std::string& value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

std::vector<std::string> gnomeInstallList(const char* key) {
    GObjectPtr<GSettings> settings(g_settings_new("org.gnome.shell"));
    GStrv values = g_settings_get_strv(settings.get(), key);
    std::vector<std::string> result(values, values + g_strv_length(values));
    g_strfreev(values);
    return result;
}

void gnomeInstallSetList(const char* key, std::vector<const char*> values) {
    GObjectPtr<GSettings> settings(g_settings_new("org.gnome.shell"));
    values.push_back(nullptr);
    g_settings_set_strv(settings.get(), key, values.data());
    g_settings_sync();
}

TEST(GnomeShellExtensionTest, LaunchPutsItInPlaceAndBlockingTellsWhyItDoesNotRun) {
    PrivateGnomeShell::prepared();
    const auto folder = GnomeShellExtension::installFolder();
    auto hostFactory = makeDesktopBlockerHost(std::nullopt);
    ASSERT_TRUE(hostFactory);
    EXPECT_EQ(chooseDesktopBackend(gatherDesktopFacts()), DesktopBackend::gnomeShell);
    EXPECT_FALSE(std::filesystem::exists(folder));

    // The launch puts it in place and enables it, keeping what the person
    // enabled: the next login runs it, before any blocking.
    gnomeInstallSetList("enabled-extensions", {"someone-else@example.org"});
    prepareDesktopHelper(gnomeInstallSource, 43);
    EXPECT_EQ(readWholeFile(folder / "extension.js").bytes,
              GnomeShellExtension::extensionScript(gnomeInstallSource, 43));
    EXPECT_EQ(GnomeShellExtension::servedApplication(folder), TOVREN_TEST_APP_ID);
    EXPECT_EQ(gnomeInstallList("enabled-extensions"),
              (std::vector<std::string>{"someone-else@example.org", GnomeShellExtension::uuid}));

    // Turned off by the person outside blocking, a launch leaves it off.
    gnomeInstallSetList("enabled-extensions", {"someone-else@example.org"});
    gnomeInstallSetList("disabled-extensions", {GnomeShellExtension::uuid});
    prepareDesktopHelper(gnomeInstallSource, 43);
    EXPECT_EQ(gnomeInstallList("enabled-extensions"),
              std::vector<std::string>{"someone-else@example.org"});
    gnomeInstallSetList("disabled-extensions", {});
    prepareDesktopHelper(gnomeInstallSource, 43);
    ASSERT_TRUE(gnomeInstallHas(gnomeInstallList("enabled-extensions"), GnomeShellExtension::uuid));

    // Blocking starts while it does not run (no shell answers here yet): the
    // person is told why and what to do, and the page reads the same.
    const char* address = getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(address);
    hosttest::NotificationWatch notices(address);
    // Tovren's desktop identity, which GTK's notification service is told
    // where no freedesktop one answers, as here.
    g_set_prgname(TOVREN_TEST_APP_ID);
    hosttest::RegisteredApplication application(TOVREN_TEST_APP_ID);
    ASSERT_TRUE(application.registered());
    GnomeShellDesktop desktop({gnomeInstallSource, 43});
    EXPECT_TRUE(desktop.needsLogOut());
    EXPECT_EQ(desktop.abilities(), DesktopAbilities{});
    EXPECT_FALSE(desktop.frontmost());
    const auto report = desktopHelperReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->desktop, "gnome-shell");
    EXPECT_EQ(report->state, "unreachable");
    EXPECT_EQ(report->advice, "GNOME Shell does not answer on the session bus. Log out and back in once.");
    EXPECT_TRUE(runGnomeUntil([&] { return !notices.titles().empty(); }))
        << "the person was not told";
    EXPECT_EQ(notices.titles(), std::vector<std::string>{"Tovren cannot hide apps"});
}

TEST(GnomeShellExtensionTest, OneSourceServesBothShellFormats) {
    const std::string legacy = GnomeShellExtension::extensionScript(gnomeInstallSource, 43);
    const std::string module = GnomeShellExtension::extensionScript(gnomeInstallSource, 46);
    const std::string shared = readWholeFile(gnomeInstallSource / "windows.js").bytes;
    ASSERT_FALSE(shared.empty());
    EXPECT_NE(legacy.find("function init("), std::string::npos);
    EXPECT_EQ(legacy.find("import "), std::string::npos);
    EXPECT_NE(module.find("export default class"), std::string::npos);
    EXPECT_EQ(module.find("imports.gi"), std::string::npos);
    for (const auto* script : {&legacy, &module})
        EXPECT_EQ(script->substr(script->size() - shared.size()), shared);
}

}  // namespace
}  // namespace tovren

// The GNOME Shell extension before any shell runs: it is put in place and
// enabled only when blocking starts, and one source serves both formats the
// shell loads. Its file sorts first among the GNOME tests, so that in a run
// of the whole executable it comes before any test starts the shell.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "PrivateGnomeShell.h"
#include "blocker/host/DesktopBlockerHost.h"
#include "blocker/host/DesktopSessionFactory.h"
#include "blocker/host/gnome/GnomeShellDesktop.h"
#include "blocker/host/gnome/GnomeShellExtension.h"
#include "platform/GObjectPtr.h"
#include "support/AtomicFile.h"

namespace tovren {
namespace {

using gnometest::PrivateGnomeShell;

const std::filesystem::path gnomeInstallSource = TOVREN_TEST_GNOME_EXTENSION_SOURCE;

std::vector<std::string> gnomeInstallEnabled() {
    GObjectPtr<GSettings> settings(g_settings_new("org.gnome.shell"));
    GStrv values = g_settings_get_strv(settings.get(), "enabled-extensions");
    std::vector<std::string> result(values, values + g_strv_length(values));
    g_strfreev(values);
    return result;
}

bool gnomeInstallHas(const std::vector<std::string>& values, const std::string& value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

TEST(GnomeShellExtensionTest, NothingIsInstalledOrEnabledUntilBlockingStarts) {
    PrivateGnomeShell::prepared();
    const auto folder = GnomeShellExtension::installFolder();

    // Start-up's part: the host's factory is made and the desktop looked at.
    auto hostFactory = makeDesktopBlockerHost(std::nullopt);
    ASSERT_TRUE(hostFactory);
    EXPECT_EQ(chooseDesktopBackend(gatherDesktopFacts()), DesktopBackend::gnomeShell);
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_FALSE(gnomeInstallHas(gnomeInstallEnabled(), GnomeShellExtension::uuid));

    // Blocking starts: the back-end puts the extension in place and enables
    // it, keeping what the person enabled, and waits for the next login.
    {
        GObjectPtr<GSettings> settings(g_settings_new("org.gnome.shell"));
        const char* before[] = {"someone-else@example.org", nullptr};
        g_settings_set_strv(settings.get(), "enabled-extensions", before);
        g_settings_sync();
    }
    GnomeShellDesktop desktop({gnomeInstallSource, 43});
    EXPECT_TRUE(std::filesystem::exists(folder / "metadata.json"));
    EXPECT_EQ(readWholeFile(folder / "extension.js").bytes,
              GnomeShellExtension::extensionScript(gnomeInstallSource, 43));
    const auto enabled = gnomeInstallEnabled();
    EXPECT_TRUE(gnomeInstallHas(enabled, GnomeShellExtension::uuid));
    EXPECT_TRUE(gnomeInstallHas(enabled, "someone-else@example.org"));
    EXPECT_TRUE(desktop.needsLogOut());
    EXPECT_EQ(desktop.abilities(), DesktopAbilities{});
    EXPECT_FALSE(desktop.frontmost());
}

TEST(GnomeShellExtensionTest, OneSourceServesBothShellFormats) {
    const std::string legacy = GnomeShellExtension::extensionScript(gnomeInstallSource, 43);
    const std::string module = GnomeShellExtension::extensionScript(gnomeInstallSource, 46);
    const std::string shared = readWholeFile(gnomeInstallSource / "windows.js").bytes;
    ASSERT_FALSE(shared.empty());
    EXPECT_NE(legacy.find("function init()"), std::string::npos);
    EXPECT_EQ(legacy.find("import "), std::string::npos);
    EXPECT_NE(module.find("export default class"), std::string::npos);
    EXPECT_EQ(module.find("imports.gi"), std::string::npos);
    for (const auto* script : {&legacy, &module})
        EXPECT_EQ(script->substr(script->size() - shared.size()), shared);
}

}  // namespace
}  // namespace tovren

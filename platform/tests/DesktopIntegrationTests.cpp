// The application's desktop entry, its login item, the running copies of a
// bundle and moving an item without replacing another.
#include <gtest/gtest.h>

#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/DesktopEntry.h"
#include "platform/ItemMove.h"
#include "platform/LoginItem.h"
#include "platform/RunningApplications.h"
#include "support/AtomicFile.h"
#include "support/Crypto.h"
#include "testkit/TempFolder.h"

extern char** environ;

namespace tovren {
namespace {

namespace fs = std::filesystem;

using Folder = testkit::TempFolder;

std::string read(const fs::path& file) { return readWholeFile(file).bytes; }

// The Exec key's value as the launcher reads it back: the key file's string
// unescaping, "%%" to "%", then the quoting.
std::vector<std::string> launcherArguments(const std::string& entry) {
    GKeyFile* keys = g_key_file_new();
    EXPECT_TRUE(
        g_key_file_load_from_data(keys, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr));
    char* exec = g_key_file_get_string(keys, "Desktop Entry", "Exec", nullptr);
    g_key_file_free(keys);
    std::string text = exec ? exec : "";
    g_free(exec);
    std::string expanded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') {
            expanded += '%';
            ++i;
        } else {
            expanded += text[i];
        }
    }
    int count = 0;
    char** argv = nullptr;
    std::vector<std::string> arguments;
    if (g_shell_parse_argv(expanded.c_str(), &count, &argv, nullptr)) {
        for (int i = 0; i < count; ++i) arguments.emplace_back(argv[i]);
        g_strfreev(argv);
    }
    return arguments;
}

TEST(DesktopEntry, TheExecutableComesBackExactlyWhateverItsName) {
    for (const std::string path :
         {"/opt/Tovren.app/Contents/MacOS/Tovren", "/home/ada/My Apps/Tovren.app/x",
          "/tmp/a\"b`c$d\\e%f'g/Tovren", "/tmp/100%/Tovren %u"}) {
        EXPECT_EQ(launcherArguments(DesktopEntry::autostartEntry(path)),
                  std::vector<std::string>{path})
            << path;
        EXPECT_EQ(
            launcherArguments(DesktopEntry::applicationEntry(path, "com.quelvarion.TovrenWeb")),
            (std::vector<std::string>{path, "%u"}))
            << path;
    }
}

TEST(DesktopEntry, TheApplicationEntryClaimsTheTovrenScheme) {
    const std::string entry =
        DesktopEntry::applicationEntry("/opt/Tovren.app/Contents/MacOS/Tovren", "com.x.Tovren");
    EXPECT_TRUE(entry.starts_with("[Desktop Entry]\nType=Application\n"));
    EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/tovren;\n"), std::string::npos);
    EXPECT_NE(entry.find("\nStartupWMClass=com.x.Tovren\n"), std::string::npos);
}

TEST(DesktopEntry, InstallWritesOnlyWhatChanged) {
    Folder folder;
    const fs::path file = folder.path() / "applications" / "com.x.Tovren.desktop";
    EXPECT_TRUE(DesktopEntry::install(file, "one"));
    EXPECT_EQ(read(file), "one");
    EXPECT_FALSE(DesktopEntry::install(file, "one"));
    EXPECT_TRUE(DesktopEntry::install(file, "two"));
    EXPECT_EQ(read(file), "two");
}

TEST(LoginItem, RegisterStatusAndUnregister) {
    Folder folder;
    const LoginItem item(folder.path() / "autostart" / "com.x.Tovren.desktop");
    EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);
    EXPECT_NO_THROW(item.unregister());  // nothing to remove is no failure
    item.registerExecutable("/home/ada/Applications/Tovren.app/Contents/MacOS/Tovren");
    EXPECT_EQ(item.status(), LoginItem::Status::enabled);
    EXPECT_EQ(launcherArguments(read(item.entryFile())),
              std::vector<std::string>{"/home/ada/Applications/Tovren.app/Contents/MacOS/Tovren"});

    // A desktop that switches the entry off keeps it but does not start it.
    for (const std::string off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
        std::ofstream(item.entryFile()) << "[Desktop Entry]\nType=Application\nExec=x\n"
                                        << off << "\n";
        EXPECT_EQ(item.status(), LoginItem::Status::disabled) << off;
    }
    std::ofstream(item.entryFile()) << "[Desktop Entry]\nExec=x\n[Desktop Action x]\nHidden=true\n";
    EXPECT_EQ(item.status(), LoginItem::Status::enabled);

    item.unregister();
    EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);
    EXPECT_FALSE(fs::exists(item.entryFile()));
}

TEST(RunningApplications, FindsTheProcessesOfABundleIdentifier) {
    Folder folder;
    const std::string identifier = "com.quelvarion.test." + randomHex(4);
    const fs::path macos = folder.path() / "Sleeper.app" / "Contents" / "MacOS";
    fs::create_directories(macos);
    fs::copy_file("/bin/sleep", macos / "sleeper");
    std::ofstream(folder.path() / "Sleeper.app" / "Contents" / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>"
        << identifier << "</string></dict></plist>\n";

    EXPECT_TRUE(RunningApplications::withBundleIdentifier(identifier).empty());
    const std::string program = (macos / "sleeper").string();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("30"), nullptr};
    pid_t child = -1;
    ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);
    EXPECT_EQ(RunningApplications::withBundleIdentifier(identifier), std::vector<pid_t>{child});
    EXPECT_TRUE(RunningApplications::withBundleIdentifier(identifier + ".other").empty());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(RunningApplications::withBundleIdentifier(identifier).empty());
}

TEST(ItemMove, MovesButNeverReplaces) {
    Folder folder;
    fs::create_directories(folder.path() / "A.app" / "Contents");
    moveItem(folder.path() / "A.app", folder.path() / "B.app");
    EXPECT_TRUE(fs::is_directory(folder.path() / "B.app" / "Contents"));
    EXPECT_FALSE(fs::exists(folder.path() / "A.app"));

    // An empty folder at the destination is not replaced either.
    fs::create_directory(folder.path() / "A.app");
    EXPECT_THROW(moveItem(folder.path() / "B.app", folder.path() / "A.app"), std::system_error);
    EXPECT_TRUE(fs::is_directory(folder.path() / "B.app" / "Contents"));
    EXPECT_THROW(moveItem(folder.path() / "missing", folder.path() / "C.app"), std::system_error);
}

}  // namespace
}  // namespace tovren

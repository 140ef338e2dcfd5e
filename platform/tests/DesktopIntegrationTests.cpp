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
#include <optional>
#include <stdexcept>

#include "platform/DesktopEntry.h"
#include "platform/GObjectPtr.h"
#include "platform/ItemMove.h"
#include "platform/LoginItem.h"
#include "platform/RunningApplications.h"
#include "support/AtomicFile.h"
#include "support/Crypto.h"
#include "testkit/TempFolder.h"

// Declared outside the namespace so that it names the C library's variable, which the spawn below
// hands to the child.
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
    // A missing key or an entry that does not load ends as empty text, which yields no arguments,
    // so the caller's comparison fails and nothing crashes.
    std::string text = exec ? exec : "";
    g_free(exec);
    std::string expanded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both signs of a pair are used up at once, so "100%%" gives "100%" and "%%%%" gives "%%".
        // A single sign, as in the field code "%u", is kept as it is.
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
    // Undoes the quoting last, after the percent signs, which is the reverse of the order in which
    // an entry has to be written. Text that cannot be parsed leaves the list empty.
    if (g_shell_parse_argv(expanded.c_str(), &count, &argv, nullptr)) {
        for (int i = 0; i < count; ++i) arguments.emplace_back(argv[i]);
        g_strfreev(argv);
    }
    return arguments;
}

TEST(DesktopEntry, TheExecutableComesBackExactlyWhateverItsName) {
    // The paths hold what quoting and escaping can get wrong: spaces, both kinds of quotes, a
    // backquote, a dollar sign, a backslash and percent signs. The last one contains "%u" as part
    // of its name, which must not turn into a field code.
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
    // The line feeds at both ends of the searched text make it match a whole line and not a part
    // of another key.
    EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/tovren;\n"), std::string::npos);
    EXPECT_NE(entry.find("\nStartupWMClass=com.x.Tovren\n"), std::string::npos);
    EXPECT_NE(entry.find("\nIcon=com.x.Tovren\n"), std::string::npos);
}

TEST(DesktopEntry, TheStopBlockingActionReachesTheRunningApplication) {
    const std::string entry =
        DesktopEntry::applicationEntry("/opt/Tovren.app/Contents/MacOS/Tovren", "com.x.Tovren");
    // Held by a smart pointer because a failed ASSERT returns from the test at once and would skip
    // a free at its end.
    const std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> keys(g_key_file_new(),
                                                                     g_key_file_free);
    ASSERT_TRUE(g_key_file_load_from_data(keys.get(), entry.data(), entry.size(), G_KEY_FILE_NONE,
                                          nullptr));
    const GCharPtr actions(g_key_file_get_string(keys.get(), "Desktop Entry", "Actions", nullptr));
    ASSERT_TRUE(actions);
    EXPECT_STREQ(actions.get(), "stop-blocking;");
    // The group's name is "Desktop Action " followed by the word listed under Actions; if the two
    // differ, the desktop has no command for the action.
    const GCharPtr exec(
        g_key_file_get_string(keys.get(), "Desktop Action stop-blocking", "Exec", nullptr));
    ASSERT_TRUE(exec);
    gint argc = 0;
    gchar** argv = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(exec.get(), &argc, &argv, nullptr));
    // Copied before the C array is freed, so the comparison works on the test's own strings.
    const std::vector<std::string> words(argv, argv + argc);
    g_strfreev(argv);
    EXPECT_EQ(words, (std::vector<std::string>{"gapplication", "action", "com.x.Tovren",
                                               "stop-blocking"}));
}

TEST(DesktopEntry, InstallWritesOnlyWhatChanged) {
    Folder folder;
    // The applications folder does not exist yet, so install() has to make it.
    const fs::path file = folder.path() / "applications" / "com.x.Tovren.desktop";
    EXPECT_TRUE(DesktopEntry::install(file, "one"));
    EXPECT_EQ(read(file), "one");
    // The result tells whether the file was written, so the same text a second time gives false.
    EXPECT_FALSE(DesktopEntry::install(file, "one"));
    EXPECT_TRUE(DesktopEntry::install(file, "two"));
    EXPECT_EQ(read(file), "two");
}

// What the desktop answers for the scheme: `gio mime` with only the test's
// folders to look in.
std::string schemeHandler(const fs::path& config, const fs::path& data) {
    const std::string configHome = "XDG_CONFIG_HOME=" + config.string();
    const std::string dataHome = "XDG_DATA_HOME=" + data.string();
    // Points to a folder that is not there. Leaving the variable out would make the lookup fall
    // back to the system's own folders, and applications installed on the machine could change the
    // answer.
    const std::string dataDirs = "XDG_DATA_DIRS=" + (data / "none").string();
    const std::string configDirs = "XDG_CONFIG_DIRS=" + (config / "none").string();
    const char* argv[] = {"/usr/bin/gio", "mime", "x-scheme-handler/tovren", nullptr};
    // This is the whole environment of the child, not an addition to the test's. As it names no
    // locale, gio answers in untranslated English, which the checks on its text rely on.
    const char* envp[] = {
        configHome.c_str(),     dataHome.c_str(),     dataDirs.c_str(), configDirs.c_str(),
        "XDG_CURRENT_DESKTOP=", "PATH=/usr/bin:/bin", nullptr};
    char* out = nullptr;
    g_spawn_sync(nullptr, const_cast<char**>(argv), const_cast<char**>(envp),
                 G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr, &out, nullptr, nullptr, nullptr);
    // Text stays empty when gio cannot be started.
    std::string text = out ? out : "";
    g_free(out);
    return text;
}

TEST(DesktopEntry, TheSchemeIsClaimedUnlessThePersonChoseAHandler) {
    // The default handler a mimeapps.list text names for the scheme.
    const auto handler = [](const std::string& text) -> std::string {
        GKeyFile* keys = g_key_file_new();
        char* value = nullptr;
        if (g_key_file_load_from_data(keys, text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) {
            // Reads the raw value, so the semicolon that ends the list is still there and is part
            // of what the test expects.
            value = g_key_file_get_value(keys, "Default Applications", "x-scheme-handler/tovren",
                                         nullptr);
        }
        g_key_file_free(keys);
        std::string out = value ? value : "";
        g_free(value);
        return out;
    };
    struct Case {
        const char* label;
        std::string before;
        bool claims;
    };
    const std::vector<Case> cases = {
        {"no file", "", true},
        {"other defaults", "[Default Applications]\ntext/html=firefox.desktop\n", true},
        {"the person's choice", "[Default Applications]\nx-scheme-handler/tovren=other.desktop\n",
         false},
        {"already claimed",
         "[Default Applications]\nx-scheme-handler/tovren=com.x.Tovren.desktop;\n", false},
    };
    for (const auto& c : cases) {
        // An empty result means the file is to stay as it is. That covers another application's
        // entry as well as our own, so claiming twice changes nothing.
        const auto after = DesktopEntry::claimScheme(c.before, "com.x.Tovren.desktop");
        ASSERT_EQ(after.has_value(), c.claims) << c.label;
        if (after) {
            EXPECT_EQ(handler(*after), "com.x.Tovren.desktop;") << c.label;
        }
    }
    // What else the file holds stays.
    const auto kept = DesktopEntry::claimScheme(
        "# mine\n[Default Applications]\ntext/html=firefox.desktop\n\n[Added Associations]\n"
        "image/png=gimp.desktop;\n",
        "com.x.Tovren.desktop");
    ASSERT_TRUE(kept);
    for (const char* line : {"# mine\n", "text/html=firefox.desktop\n", "[Added Associations]\n",
                             "image/png=gimp.desktop;\n"}) {
        EXPECT_NE(kept->find(line), std::string::npos) << line << *kept;
    }
    // Text that cannot be parsed is refused with an exception and not replaced, since its content
    // would be lost.
    EXPECT_THROW(DesktopEntry::claimScheme("not a key file", "com.x.Tovren.desktop"),
                 std::runtime_error);

    // The desktop finds the handler through the entry and the default.
    Folder folder;
    const fs::path config = folder.path() / "config";
    const fs::path data = folder.path() / "data";
    // The entry runs /bin/true because GIO passes over an entry whose program does not exist.
    DesktopEntry::install(data / "applications" / "com.x.Tovren.desktop",
                          DesktopEntry::applicationEntry("/bin/true", "com.x.Tovren"));
    // The entry alone does not make gio name the application; that takes the default written next.
    EXPECT_EQ(schemeHandler(config, data).find("com.x.Tovren.desktop"), std::string::npos);
    DesktopEntry::install(config / "mimeapps.list",
                          *DesktopEntry::claimScheme("", "com.x.Tovren.desktop"));
    EXPECT_NE(schemeHandler(config, data).find("Default application for"), std::string::npos);
    EXPECT_NE(schemeHandler(config, data).find(": com.x.Tovren.desktop"), std::string::npos)
        << schemeHandler(config, data);
}

TEST(LoginItem, RegisterStatusAndUnregister) {
    Folder folder;
    const LoginItem item(folder.path() / "autostart" / "com.x.Tovren.desktop");
    EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);
    EXPECT_NO_THROW(item.unregister());  // nothing to remove is no failure
    // The autostart folder is missing up to here, so registering has to create it along with the
    // entry.
    item.registerExecutable("/home/ada/Applications/Tovren.app/Contents/MacOS/Tovren");
    EXPECT_EQ(item.status(), LoginItem::Status::enabled);
    EXPECT_EQ(launcherArguments(read(item.entryFile())),
              std::vector<std::string>{"/home/ada/Applications/Tovren.app/Contents/MacOS/Tovren"});

    // A desktop that switches the entry off keeps it but does not start it.
    for (const std::string off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
        // Opening the stream empties the file first, so each round sees only its own switch and
        // not the registered entry.
        std::ofstream(item.entryFile()) << "[Desktop Entry]\nType=Application\nExec=x\n"
                                        << off << "\n";
        EXPECT_EQ(item.status(), LoginItem::Status::disabled) << off;
    }
    // The same Hidden line, now under another group: only the main group decides, so the item
    // still counts as enabled.
    std::ofstream(item.entryFile()) << "[Desktop Entry]\nExec=x\n[Desktop Action x]\nHidden=true\n";
    EXPECT_EQ(item.status(), LoginItem::Status::enabled);

    item.unregister();
    EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);
    EXPECT_FALSE(fs::exists(item.entryFile()));
}

TEST(RunningApplications, FindsTheProcessesOfABundleIdentifier) {
    Folder folder;
    // The random part keeps processes of another run of this test from being found as well.
    const std::string identifier = "com.quelvarion.test." + randomHex(4);
    const fs::path macos = folder.path() / "Sleeper.app" / "Contents" / "MacOS";
    fs::create_directories(macos);
    // A copy and not a link, because a process started through a link is known by the file the
    // link leads to, which would be outside the bundle.
    fs::copy_file("/bin/sleep", macos / "sleeper");
    std::ofstream(folder.path() / "Sleeper.app" / "Contents" / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>"
        << identifier << "</string></dict></plist>\n";

    // The bundle lies complete on disk but nothing runs from it, so there is nothing to find.
    EXPECT_TRUE(RunningApplications::withBundleIdentifier(identifier).empty());
    const std::string program = (macos / "sleeper").string();
    // posix_spawn takes pointers to non-const characters but does not write through them, which is
    // why the casts are allowed.
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("30"), nullptr};
    pid_t child = -1;
    ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);
    EXPECT_EQ(RunningApplications::withBundleIdentifier(identifier), std::vector<pid_t>{child});
    // A longer identifier that begins with the running one finds nothing: the two have to be
    // equal, not merely share a beginning.
    EXPECT_TRUE(RunningApplications::withBundleIdentifier(identifier + ".other").empty());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Asked only after waitpid, since a killed child keeps its process id as a zombie until it is
    // collected.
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
    // This case needs its own check because a plain rename of a folder silently replaces an empty
    // one at the destination.
    EXPECT_THROW(moveItem(folder.path() / "B.app", folder.path() / "A.app"), std::system_error);
    // A refused move leaves the source whole where it was.
    EXPECT_TRUE(fs::is_directory(folder.path() / "B.app" / "Contents"));
    EXPECT_THROW(moveItem(folder.path() / "missing", folder.path() / "C.app"), std::system_error);
}

}  // namespace
}  // namespace tovren

// Which app a window belongs to: by its process first, then by its names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "blocker/host/AppResolver.h"
#include "testkit/ScopedVariable.h"
#include "testkit/TempFolder.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;

// What the tests' processes are: their program, command line and sandbox.
struct FakeProcess {
    std::string executable;
    std::vector<std::string> words;
    std::optional<std::string> flatpak;
};

class AppResolverTest : public ::testing::Test {
protected:
    testkit::TempFolder folder{"tovren-apps-"};
    std::map<pid_t, FakeProcess> processes;

    void entry(const std::string& id, const std::string& keys) {
        std::ofstream(folder / "applications" / (id + ".desktop"))
            << "[Desktop Entry]\nType=Application\nName=" << id << "\n"
            << keys;
    }

    AppResolver resolver() {
        AppResolver::ProcessFacts facts{
            [this](pid_t pid) -> std::optional<std::string> {
                auto p = processes.find(pid);
                return p == processes.end() ? std::nullopt : p->second.flatpak;
            },
            [this](pid_t pid) -> std::optional<fs::path> {
                auto p = processes.find(pid);
                if (p == processes.end() || p->second.executable.empty()) return std::nullopt;
                return fs::path(p->second.executable);
            },
            [this](pid_t pid) -> std::optional<std::vector<std::string>> {
                auto p = processes.find(pid);
                if (p == processes.end()) return std::nullopt;
                return p->second.words;
            }};
        return AppResolver(
            DesktopEntryIds::load(std::vector<std::string>{(folder / "applications").string()}),
            std::move(facts));
    }
};

TEST_F(AppResolverTest, WindowsAreNamedByTheirProcessBeforeTheirNames) {
    // Programs are found through the system's own PATH.
    testkit::ScopedVariable path("PATH", "/usr/bin:/bin");
    fs::create_directories(folder / "applications");
    const fs::path python = fs::canonical("/usr/bin/python3");
    // A script of an app, run by the interpreter its first line names.
    std::ofstream(folder / "meld") << "#!/usr/bin/env python3\nprint('meld')\n";
    fs::permissions(folder / "meld", fs::perms::owner_all);

    // Debian's Chromium: a wrapper script in /usr/bin starts the browser in
    // /usr/lib/chromium; one of its web apps has an entry of its own.
    entry("chromium", "Exec=/usr/bin/chromium %U\nStartupWMClass=chromium\n");
    entry("chrome-abc-Default",
          "Exec=/usr/bin/chromium --profile-directory=Default --app-id=abc\n"
          "StartupWMClass=crx_abc\n");
    entry("firefox-esr", "Exec=/usr/lib/firefox-esr/firefox-esr %u\nStartupWMClass=firefox-esr\n");
    // An entry whose window class another program may take.
    entry("org.example.Notes", "Exec=example-notes\nStartupWMClass=Notes\n");
    // A program found through PATH, whose app id differs from its entry's.
    entry("org.gtk.Demo4", "Exec=gtk4-demo\n");
    // The interpreter has an entry of its own, as Debian's python3.11 does.
    entry("python3.11", "Exec=" + python.string() + "\nNoDisplay=true\n");
    entry("org.gnome.Meld", "Exec=" + (folder / "meld").string() + " %F\n");
    entry("viewer", "Exec=env LANG=C python3 /opt/viewer/viewer.py %f\n");
    // Two entries that run the same program: the window's class tells.
    entry("org.example.Editor", "Exec=example-editor %F\n");
    entry("org.example.EditorNightly", "Exec=example-editor %F\nStartupWMClass=EditorNightly\n");
    // An entry that gives its window a class by an option.
    entry("org.example.Probe", "Exec=/opt/probe/example-probe -name Sampler\nStartupWMClass=Sampler\n");
    // An entry that runs its program with arguments.
    entry("org.example.Viewer", "Exec=/opt/viewer/image-viewer Gallery gallery --fast\n");
    // Two entries of one program told apart by their arguments, one of
    // them also by its window's class.
    entry("org.example.Mail", "Exec=/opt/suite/suite mail\nStartupWMClass=SuiteMail\n");
    entry("org.example.Calendar", "Exec=/opt/suite/suite calendar\n");

    const std::string chromium = "/usr/lib/chromium/chromium";
    processes = {
        {10, {chromium, {chromium, "--class=Notes"}, {}}},
        {11, {"/usr/lib/firefox-esr/firefox-esr", {"firefox-esr", "--class=Notes"}, {}}},
        {12, {"/app/lib/firefox/firefox", {"firefox"}, "org.mozilla.firefox"}},
        {13, {"/app/bin/tool", {"tool"}, "com.example.Tool"}},
        {14, {"/usr/bin/gtk4-demo", {"gtk4-demo"}, {}}},
        {15, {python.string(), {"python3", "-s", (folder / "meld").string(), "a", "b"}, {}}},
        {16, {python.string(), {"python3", "/opt/viewer/viewer.py", "/tmp/picture.png"}, {}}},
        {17, {"/opt/probe/tovren_blocker_probe", {"probe"}, {}}},
        {18, {"", {}, {}}},  // a process this user may not read
        {19, {"/usr/bin/example-editor", {"example-editor", "notes.txt"}, {}}},
        {20, {"/opt/probe/example-probe", {"/opt/probe/example-probe", "-name", "Other"}, {}}},
        {21, {"/opt/viewer/image-viewer", {"image-viewer", "Other", "other"}, {}}},
        {22, {"/opt/viewer/image-viewer", {"image-viewer"}, {}}},
        {23, {python.string(), {"python3", "/opt/other/other.py"}, {}}},
        {24, {"/opt/suite/suite", {"suite", "calendar"}, {}}},
        {25, {"/opt/suite/suite", {"suite", "--safe-mode"}, {}}},
    };
    const AppResolver apps = resolver();

    struct Case {
        const char* what;
        std::int32_t pid;
        WindowNames names;
        const char* app;
    };
    for (const Case& c : {
             Case{"a browser under another window class", 10, {"", "notes", "Notes"}, "chromium"},
             Case{"its own window", 10, {"", "chromium", "Chromium"}, "chromium"},
             // The browser's process draws its web apps' windows too: they
             // are the browser's, whatever entry their class names.
             Case{"a window of one of its web apps", 10, {"", "crx_abc", "Crx_abc"}, "chromium"},
             Case{"Firefox under another class", 11, {"", "Navigator", "Notes"}, "firefox-esr"},
             Case{"a Flatpak app with an entry", 12, {"", "Navigator", "firefox"},
                  "org.mozilla.firefox"},
             Case{"a Flatpak app without one", 13, {"", "tool", "Tool"}, "com.example.Tool"},
             Case{"a Wayland app id", 14, {"gtk4-demo", "", ""}, "org.gtk.Demo4"},
             Case{"a script its interpreter runs", 15, {"", "meld", "Meld"}, "org.gnome.Meld"},
             Case{"a script named on the entry's command", 16, {"", "viewer.py", "Viewer.py"},
                  "viewer"},
             Case{"a program no entry runs", 17, {"", "probe", "org.tovren.Probe"},
                  "org.tovren.Probe"},
             Case{"entries alike for the process", 19, {"", "editor", "EditorNightly"},
                  "org.example.EditorNightly"},
             Case{"entries alike, the window naming neither", 19, {"", "editor", "Editor"},
                  "org.example.Editor"},
             Case{"an app started under another class than its entry gives it", 20,
                  {"", "Other", "XEyes"}, "org.example.Probe"},
             // By its program, whatever it was started with.
             Case{"an app started with other arguments than its entry's", 21,
                  {"", "other", "Other"}, "org.example.Viewer"},
             Case{"an app started without its entry's arguments", 22,
                  {"", "image-viewer", "Image-viewer"}, "org.example.Viewer"},
             Case{"another script of the interpreter", 23, {"", "other.py", "Other.py"},
                  "python3.11"},
             Case{"entries of one program, by the arguments carried", 24,
                  {"", "suite", "SuiteMail"}, "org.example.Calendar"},
             Case{"entries of one program, neither's arguments carried, by the class", 25,
                  {"", "suitemail", "SuiteMail"}, "org.example.Mail"},
             Case{"entries of one program, neither told", 25, {"", "suite", "Suite"},
                  "org.example.Calendar"},
             Case{"an unreadable process", 18, {"", "notes", "Notes"}, "org.example.Notes"},
             Case{"no process known", 0, {"", "chromium", "Chromium"}, "chromium"},
             Case{"an application id without an entry", 0, {"org.x.App", "app", "App"},
                  "org.x.App"},
             Case{"an entry's file name as app id", 0, {"firefox-esr.desktop", "", ""},
                  "firefox-esr"},
             Case{"nothing", 0, {"", "", ""}, ""},
         }) {
        EXPECT_EQ(apps.appOf(c.pid, c.names), c.app) << c.what;
    }
}

TEST(AppResolverNamesTest, WindowNamesResolveToDesktopEntryIds) {
    const AppResolver apps(DesktopEntryIds({{"firefox-esr", "firefox-esr"},
                                            {"org.gnome.texteditor", "org.gnome.TextEditor"},
                                            {"chromium", "chromium"}},
                                           {{"code", "code"}, {"navigator", "firefox-esr"}}));
    struct Case {
        WindowNames names;
        const char* id;
    };
    for (const Case& c : {
             Case{{"", "Navigator", "firefox-esr"}, "firefox-esr"},  // StartupWMClass first
             Case{{"org.gnome.TextEditor", "gnome-text-editor", "Gnome-text-editor"},
                  "org.gnome.TextEditor"},
             Case{{"", "chromium", "Chromium"}, "chromium"},
             Case{{"", "code", "Code"}, "code"},
             Case{{"", "probe", "Probe"}, "Probe"},  // no entry: the class as it is
             Case{{"org.x.App", "app", "App"}, "org.x.App"},
             Case{{"", "", ""}, ""},
         }) {
        EXPECT_EQ(apps.appOfNames(c.names), c.id) << c.names.instance;
    }
}

}  // namespace
}  // namespace tovren

// GNOME Shell as one of the compositors the Wayland desktop steps walk: the
// app's launch puts the extension in place for the shell's version and
// enables it before the shell starts, and the shell starts as at the
// person's next login: the back-end then finds it running, no blocking ever
// having run before.
#include <gdk/gdkkeysyms.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "CompositorUnderTest.h"
#include "MutterRemoteKeyboard.h"
#include "NotificationWatch.h"
#include "PrivateGnomeShell.h"
#include "WaylandProbe.h"
#include "blocker/host/DesktopHelperSetup.h"
#include "blocker/host/gnome/GnomeExtensionState.h"
#include "blocker/host/gnome/GnomeShellDesktop.h"
#include "blocker/host/gnome/GnomeShellExtension.h"
#include "platform/ChildProcess.h"
#include "platform/GObjectPtr.h"
#include "support/AtomicFile.h"
#include "support/Log.h"
#include "testkit/BusStartedProcess.h"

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
// name: one for an older shell only (then updated), one that throws when
// turned on, one never turned on, one put in place after the shell started,
// one absent; and one that tells the tests how the shell stacks and shows
// its windows and does to a window what the shell's window menu does.
constexpr const char* gnomeOutdated = "tovren-test-outdated@tests.invalid";
constexpr const char* gnomeBroken = "tovren-test-broken@tests.invalid";
constexpr const char* gnomeOff = "tovren-test-off@tests.invalid";
constexpr const char* gnomeLate = "tovren-test-late@tests.invalid";
constexpr const char* gnomeAbsent = "tovren-test-absent@tests.invalid";
constexpr const char* gnomeStacking = "tovren-test-stacking@tests.invalid";

constexpr const char* brokenExtension = R"(class TestExtension {
    enable() { throw new Error('broken on purpose'); }
    disable() {}
}
)";

// Whose windows lie above whose, top-most first, by the ids our extension
// gives them: no client sees it on Wayland, and our extension tells the
// window a person works in, not the one on top. Also where a window is
// shown, and how often it left every workspace and stopped being kept
// above (also when that was undone at once); what a click on a window and
// a drag onto the next workspace in the overview do, with the calls the
// shell makes for them ("activate", "next_workspace"); and the items of the
// window menu open now, one of which it gives the keyboard's focus, as the
// arrow keys would.
constexpr const char* stackingService = "org.tovren.tests.Stacking";
constexpr const char* stackingPath = "/org/tovren/tests/Stacking";
constexpr const char* stackingExtension = R"(class TestExtension {
    enable() {
        const windowOf = id => global.get_window_actors().map(actor => actor.meta_window)
            .find(win => win && win.get_stable_sequence() === Number(id));
        const windowMenuItems = () =>
            Main.wm._windowMenuManager?._manager?.activeMenu?._getMenuItems() ?? [];
        this._object = Gio.DBusExportedObject.wrapJSObject(`<node>
  <interface name="org.tovren.tests.Stacking">
    <method name="Stacking"><arg type="at" name="windows" direction="out"/></method>
    <method name="WentFullScreen"><arg type="at" name="windows" direction="out"/></method>
    <method name="TimesLeft">
      <arg type="t" name="window" direction="in"/>
      <arg type="u" name="every_workspace" direction="out"/>
      <arg type="u" name="above" direction="out"/>
    </method>
    <method name="Where">
      <arg type="t" name="window" direction="in"/>
      <arg type="b" name="found" direction="out"/>
      <arg type="b" name="in_view" direction="out"/>
      <arg type="b" name="on_every_workspace" direction="out"/>
      <arg type="b" name="above" direction="out"/>
      <arg type="i" name="workspace_in_view" direction="out"/>
    </method>
    <method name="Act">
      <arg type="t" name="window" direction="in"/>
      <arg type="s" name="what" direction="in"/>
      <arg type="b" name="done" direction="out"/>
    </method>
    <method name="MenuItems"><arg type="as" name="labels" direction="out"/></method>
    <method name="FocusMenuItem">
      <arg type="s" name="label" direction="in"/>
      <arg type="b" name="focused" direction="out"/>
    </method>
  </interface>
</node>`, {
            Stacking() {
                const windows = global.get_window_actors().map(actor => actor.meta_window)
                    .filter(win => win);
                return global.display.sort_windows_by_stacking(windows).reverse()
                    .map(win => win.get_stable_sequence());
            },
            // The windows that went full screen since the shell started,
            // also those taken out of it again at once.
            WentFullScreen: () => [...this._fullScreen],
            TimesLeft: id => [this._leftEveryWorkspace.get(Number(id)) ?? 0,
                this._leftAbove.get(Number(id)) ?? 0],
            Where(id) {
                const manager = global.workspace_manager;
                const win = windowOf(id);
                if (!win) return [false, false, false, false, manager.get_active_workspace_index()];
                return [true, !win.minimized && win.located_on_workspace(manager.get_active_workspace()),
                    win.is_on_all_workspaces(), win.is_above(), manager.get_active_workspace_index()];
            },
            // Done at once, as the shell does it: true when it shows done
            // right after.
            Act(id, what) {
                const win = windowOf(id);
                if (!win) return false;
                if (what === 'activate') {
                    win.activate(global.get_current_time());
                    return global.display.focus_window === win;
                }
                if (what !== 'next_workspace') return false;
                const index = global.workspace_manager.get_active_workspace_index() + 1;
                win.change_workspace_by_index(index, false);
                return !win.is_on_all_workspaces() && win.get_workspace()?.index() === index;
            },
            MenuItems: () => windowMenuItems().map(item => item.label?.text ?? ''),
            FocusMenuItem(label) {
                const item = windowMenuItems().find(i => i.label?.text === label);
                item?.grab_key_focus();
                return item !== undefined;
            },
        });
        this._fullScreen = new Set();
        this._leftEveryWorkspace = new Map();
        this._leftAbove = new Map();
        const count = (times, win) => times.set(win.get_stable_sequence(),
            (times.get(win.get_stable_sequence()) ?? 0) + 1);
        const watch = win => {
            win.connect('notify::fullscreen', () => {
                if (win.is_fullscreen()) this._fullScreen.add(win.get_stable_sequence());
            });
            win.connect('notify::on-all-workspaces', () => {
                if (!win.is_on_all_workspaces()) count(this._leftEveryWorkspace, win);
            });
            win.connect('notify::above', () => {
                if (!win.is_above()) count(this._leftAbove, win);
            });
        };
        for (const actor of global.get_window_actors()) {
            if (actor.meta_window) watch(actor.meta_window);
        }
        this._created = global.display.connect('window-created', (display, win) => watch(win));
        this._object.export(Gio.DBus.session, '/org/tovren/tests/Stacking');
        this._name = Gio.bus_own_name_on_connection(Gio.DBus.session,
            'org.tovren.tests.Stacking', Gio.BusNameOwnerFlags.NONE, null, null);
    }
    disable() {
        global.display.disconnect(this._created);
        Gio.bus_unown_name(this._name);
        this._object.unexport();
    }
}
)";

std::filesystem::path gnomeTestExtensionFolder(const std::string& uuid) {
    return GnomeShellExtension::installFolder().parent_path() / uuid;
}

// An extension whose class `TestExtension` is `body`, in the form the shell
// of `major` loads.
void putTestExtension(const std::string& uuid, const std::string& versions, int major,
                      const std::string& body = brokenExtension) {
    const auto folder = gnomeTestExtensionFolder(uuid);
    std::filesystem::create_directories(folder);
    atomicReplace(folder / "metadata.json",
                  "{\"uuid\": \"" + uuid + "\", \"name\": \"" + uuid +
                      "\", \"description\": \"a test's\", \"shell-version\": [" + versions +
                      "]}\n");
    atomicReplace(folder / "extension.js",
                  major >= 45 ? "import Gio from 'gi://Gio';\n"
                                "import * as Main from 'resource:///org/gnome/shell/ui/main.js';\n" +
                                    body + "export default TestExtension;\n"
                              : "const {Gio} = imports.gi;\nconst Main = imports.ui.main;\n" + body +
                                    "function init() { return new TestExtension(); }\n");
}

// Runs a program as another process of the person's session would: its
// output and its errors together.
ChildProcess::Captured gnomeOtherProcess(const std::vector<std::string>& command) {
    ChildProcess::Options options{"/bin/sh", {"-c", "exec \"$@\" 2>&1", "sh"}};
    options.arguments.insert(options.arguments.end(), command.begin(), command.end());
    options.input = ChildProcess::Input::null;
    auto captured = ChildProcess::run(options, std::chrono::seconds(30));
    if (!captured) return {{ChildExit::Kind::signaled, 9}, "did not start or end in time"};
    return *captured;
}

// The names GNOME's settings list `key` holds.
std::vector<std::string> gnomeShellList(const char* key) {
    GObjectPtr<GSettings> settings(g_settings_new("org.gnome.shell"));
    GStrv values = g_settings_get_strv(settings.get(), key);
    std::vector<std::string> listed(values, values + g_strv_length(values));
    g_strfreev(values);
    return listed;
}

// dconf's service on the test's session bus, stopped until dropped: while
// it is, every other process sees a process's settings writes only later,
// and the writer goes on with its own at once. Holds nothing unless the
// test's bus started the service.
class HeldSettingsService {
public:
    explicit HeldSettingsService(const std::string& busAddress)
        : service_(ownerOf("ca.desrt.dconf"), busAddress),
          held_(service_.signal(SIGSTOP)) {}
    ~HeldSettingsService() { release(); }
    bool held() const { return held_; }
    void release() {
        if (std::exchange(held_, false)) service_.signal(SIGCONT);
    }

private:
    static pid_t ownerOf(const char* name) {
        GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
        if (!bus) return 0;
        GVariantPtr reply(g_dbus_connection_call_sync(
            bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionUnixProcessID", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
        guint32 pid = 0;
        if (reply) g_variant_get(reply.get(), "(u)", &pid);
        return static_cast<pid_t>(pid);
    }
    testkit::BusStartedProcess service_;
    bool held_;
};

// The extension's news to this process (the app in front, the windows
// shown) as it reaches this process's bus connection, seen on a main
// context of its own: this process's main loop, which hands it to the
// back-end, need not run meanwhile.
class GnomeNewsSeen {
public:
    explicit GnomeNewsSeen(GDBusConnection* bus) : bus_(bus), context_(g_main_context_new()) {
        g_main_context_push_thread_default(context_);
        for (const char* member : {"Activated", "WindowsChanged"}) {
            subscriptions_.push_back(g_dbus_connection_signal_subscribe(
                bus_, "org.gnome.Shell", GnomeShellExtension::interfaceName, member,
                GnomeShellExtension::objectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                &GnomeNewsSeen::heard, this, nullptr));
        }
        g_main_context_pop_thread_default(context_);
    }
    ~GnomeNewsSeen() {
        for (guint subscription : subscriptions_)
            g_dbus_connection_signal_unsubscribe(bus_, subscription);
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_unref(context_);
    }
    GnomeNewsSeen(const GnomeNewsSeen&) = delete;
    GnomeNewsSeen& operator=(const GnomeNewsSeen&) = delete;

    // Takes what has come and forgets it.
    void forget() {
        while (g_main_context_iteration(context_, FALSE)) {
        }
        inFront_.clear();
        windowsChanged_ = false;
    }
    // Waits up to `limit` until `appID` was told in front and the windows
    // shown told changed since forget().
    bool waitFor(const std::string& appID, std::chrono::milliseconds limit) {
        bool late = false;
        GSource* limitSource = g_timeout_source_new(static_cast<guint>(limit.count()));
        g_source_set_callback(
            limitSource,
            [](gpointer data) {
                *static_cast<bool*>(data) = true;
                return G_SOURCE_REMOVE;
            },
            &late, nullptr);
        g_source_attach(limitSource, context_);
        while (!late && !(windowsChanged_ && std::find(inFront_.begin(), inFront_.end(), appID) !=
                                                 inFront_.end()))
            g_main_context_iteration(context_, TRUE);
        g_source_destroy(limitSource);
        g_source_unref(limitSource);
        return !late;
    }
    // What was told, for a failure's message.
    std::string told() const {
        std::string text = windowsChanged_ ? "windows changed; in front:" : "in front:";
        for (const auto& app : inFront_) text += " " + app;
        return text;
    }

private:
    static void heard(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* member, GVariant* parameters, gpointer data) {
        auto* self = static_cast<GnomeNewsSeen*>(data);
        if (std::string_view(member) == "WindowsChanged") {
            self->windowsChanged_ = true;
        } else if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(tsi)"))) {
            const char* app = nullptr;
            g_variant_get(parameters, "(t&si)", nullptr, &app, nullptr);
            self->inFront_.emplace_back(app ? app : "");
        }
    }

    GDBusConnection* bus_;
    GMainContext* context_;
    std::vector<guint> subscriptions_;
    std::vector<std::string> inFront_;
    bool windowsChanged_ = false;
};

// The lines this process logs, kept while it lives and written out too.
class GnomeLogKept {
public:
    GnomeLogKept() {
        setLogSink([this](std::string_view line) {
            lines_.emplace_back(line);
            std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
        });
    }
    ~GnomeLogKept() { setLogSink({}); }
    GnomeLogKept(const GnomeLogKept&) = delete;
    GnomeLogKept& operator=(const GnomeLogKept&) = delete;
    long count(std::string_view part) const {
        return std::count_if(lines_.begin(), lines_.end(),
                             [&](const std::string& line) { return line.find(part) != line.npos; });
    }

private:
    std::vector<std::string> lines_;
};

class GnomeUnderTest final : public CompositorUnderTest {
public:
    explicit GnomeUnderTest(const testkit::DebianRoot* root)
        : shell_(PrivateGnomeShell::prepared(root)),
          version_(installedVersion("gnome-shell", root)) {
        const int major = gnomeMajorOf(version_);
        prepareDesktopHelper(TOVREN_TEST_GNOME_EXTENSION_SOURCE, major);
        const std::string thisShell = "\"" + std::to_string(major) + "\"";
        putTestExtension(gnomeOutdated, "\"42\"", major);
        putTestExtension(gnomeBroken, thisShell, major);
        putTestExtension(gnomeOff, thisShell, major);
        putTestExtension(gnomeStacking, thisShell, major, stackingExtension);
        // A new account's first login shows GNOME's welcome tour over
        // everything: the tests' account has seen it.
        GObjectPtr<GSettings> settings(g_settings_new("org.gnome.shell"));
        g_settings_set_string(settings.get(), "welcome-dialog-last-shown-version", "999");
        // A person's shortcuts for keeping a window above the others and for
        // full screen (GNOME has them, unbound).
        GObjectPtr<GSettings> keys(g_settings_new("org.gnome.desktop.wm.keybindings"));
        const char* above[] = {"<Shift><Super>F11", nullptr};
        const char* fullScreen[] = {"<Shift><Super>F12", nullptr};
        g_settings_set_strv(keys.get(), "toggle-above", above);
        g_settings_set_strv(keys.get(), "toggle-fullscreen", fullScreen);
        GStrv enabled = g_settings_get_strv(settings.get(), "enabled-extensions");
        std::vector<const char*> more(enabled, enabled + g_strv_length(enabled));
        for (const char* uuid : {gnomeOutdated, gnomeBroken, gnomeLate, gnomeStacking}) more.push_back(uuid);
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
    bool listsShownWindows() const override { return true; }

    std::unique_ptr<DesktopSession> connect() override {
        auto desktop = std::make_unique<GnomeShellDesktop>(GnomeShellDesktop::Options{});
        if (!gnometest::runGnomeUntil([&] { return !desktop->needsLogOut(); },
                                      std::chrono::seconds(60))) {
            ADD_FAILURE() << "the extension never answered on the bus: "
                          << describeDesktopHelper("GNOME Shell's extension",
                                                   desktop->helperState())
                          << "; " << shell_.report();
            return nullptr;
        }
        EXPECT_EQ(desktop->helperState().kind, DesktopHelperState::Kind::running);
        return desktop;
    }

    // Another process of the same person is refused every method, and news
    // of the front window that does not come from GNOME Shell is not taken.
    void expectOthersRefused(DesktopSession& desktop, const BlockerFrontmost& front) override {
        const auto window = desktop.frontWindow();
        ASSERT_TRUE(window);
        const std::string app = "'" + front.bundleID + "'";
        const std::vector<std::vector<std::string>> calls = {
            {"FrontWindow", "0"},
            {"ActiveWindow"},
            {"WindowsOf", std::to_string(front.pid)},
            {"ShownWindows"},
            {"MinimizeWindow", std::to_string(*window)},
            {"Minimize", app},
            {"Activate", app},
            {"PlaceOwnWindow", std::to_string(*window), "0", "0", "100", "100"},
        };
        for (const auto& call : calls) {
            std::vector<std::string> command = {
                "gdbus", "call", "--session", "--dest", GnomeShellExtension::busName,
                "--object-path", GnomeShellExtension::objectPath, "--method",
                std::string(GnomeShellExtension::interfaceName) + "." + call.front()};
            command.insert(command.end(), call.begin() + 1, call.end());
            const auto answer = gnomeOtherProcess(command);
            EXPECT_FALSE(answer.exit.cleanExit()) << call.front() << ": " << answer.output;
            EXPECT_NE(answer.output.find("org.freedesktop.DBus.Error.AccessDenied"),
                      std::string::npos)
                << call.front() << ": " << answer.output;
        }
        EXPECT_EQ(desktop.frontmost(), front) << "a refused call hid the app";

        std::vector<BlockerFrontmost> told;
        auto watch = desktop.observeActivation([&](BlockerFrontmost f) { told.push_back(f); });
        const auto forged = gnomeOtherProcess(
            {"gdbus", "emit", "--session", "--object-path", GnomeShellExtension::objectPath,
             "--signal", std::string(GnomeShellExtension::interfaceName) + ".Activated",
             "uint64 7", "'org.forged.App'", std::to_string(front.pid)});
        ASSERT_TRUE(forged.exit.cleanExit()) << forged.output;
        // The forged signal reached this process before the answer to a call
        // made after it; all that came is handled before looking.
        EXPECT_EQ(desktop.frontmost(), front);
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        EXPECT_TRUE(std::none_of(told.begin(), told.end(),
                                 [](const auto& f) { return f.bundleID == "org.forged.App"; }))
            << "a forged Activated signal was taken";
    }

    // Turned off while blocking runs: first by `gnome-extensions disable`,
    // then as GNOME's Extensions app does it (asking the shell), with the
    // shell's write of its lists reaching this process only after the shell
    // has turned the extension off and said so (dconf's service held
    // meanwhile, as a busy machine holds it).
    void expectHelperKeptOn(DesktopSession& desktop, const BlockerFrontmost& front) override {
        auto& gnome = dynamic_cast<GnomeShellDesktop&>(desktop);
        NotificationWatch notices(busAddress());
        const auto application =
            GnomeShellExtension::servedApplication(GnomeShellExtension::installFolder());
        ASSERT_TRUE(application);
        RegisteredApplication registered(*application);
        ASSERT_TRUE(registered.registered());
        std::vector<BlockerFrontmost> told;
        auto watch = desktop.observeActivation([&](BlockerFrontmost f) { told.push_back(f); });

        for (const bool late : {false, true}) {
            SCOPED_TRACE(late ? "the shell's lists arrive late" : "the shell's lists arrive");
            told.clear();
            const auto noticesBefore = notices.titles().size();
            const auto takenBefore = notices.accepted().size();
            std::unique_ptr<HeldSettingsService> settingsService;
            if (late) {
                settingsService = std::make_unique<HeldSettingsService>(busAddress());
                ASSERT_TRUE(settingsService->held()) << "dconf's service could not be held";
            }
            // The command line writes GNOME's settings itself; GNOME's
            // Extensions app asks the shell, which writes them.
            const auto off =
                late ? gnomeOtherProcess({"gdbus", "call", "--session", "--dest", "org.gnome.Shell",
                                          "--object-path", "/org/gnome/Shell", "--method",
                                          "org.gnome.Shell.Extensions.DisableExtension",
                                          GnomeShellExtension::uuid})
                     : gnomeOtherProcess({"gnome-extensions", "disable", GnomeShellExtension::uuid});
            ASSERT_TRUE(off.exit.cleanExit()) << off.output;
            if (late) {
                // The shell has turned it off and this process has heard so,
                // from lists that still name it on.
                EXPECT_TRUE(gnometest::runGnomeUntil([&] {
                    return gnome.helperState().kind != DesktopHelperState::Kind::running;
                })) << "the extension was not turned off";
                while (g_main_context_iteration(nullptr, FALSE)) {
                }
                settingsService->release();
            }
            EXPECT_TRUE(gnometest::runGnomeUntil([&] {
                return std::find(told.begin(), told.end(), front) != told.end() &&
                       gnome.helperState().kind == DesktopHelperState::Kind::running;
            })) << "turned off, the extension was not turned back on and asked: "
                << describeDesktopHelper("GNOME Shell's extension", gnome.helperState());
            const auto enabled = gnomeShellList("enabled-extensions");
            const auto disabled = gnomeShellList("disabled-extensions");
            EXPECT_NE(std::find(enabled.begin(), enabled.end(), GnomeShellExtension::uuid),
                      enabled.end());
            EXPECT_EQ(std::find(disabled.begin(), disabled.end(), GnomeShellExtension::uuid),
                      disabled.end());
            EXPECT_TRUE(gnometest::runGnomeUntil(
                [&] { return notices.titles().size() > noticesBefore; }))
                << "the person was not told";
            const auto titles = notices.titles();
            EXPECT_EQ(std::vector<std::string>(titles.begin() + noticesBefore, titles.end()),
                      std::vector<std::string>{"Blocking stays on"});
            // And the shell took it, though no desktop entry names the
            // application.
            EXPECT_TRUE(gnometest::runGnomeUntil(
                [&] { return notices.accepted().size() > takenBefore; }))
                << "the shell did not take it; refused: " << notices.refused().size();
            const auto report = desktopHelperReport();
            ASSERT_TRUE(report);
            EXPECT_EQ(report->state, "running");
            EXPECT_EQ(report->advice, "");
        }
    }

    // The shell tells the window on top, and the one below a window passed
    // over.
    std::optional<bool> stacksAbove(DesktopSession&, std::uint32_t upper,
                                    std::uint32_t lower) override {
        GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
        GError* error = nullptr;
        GVariantPtr reply(g_dbus_connection_call_sync(
            bus.get(), stackingService, stackingPath, stackingService, "Stacking", nullptr,
            G_VARIANT_TYPE("(at)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error));
        if (!reply) {
            ADD_FAILURE() << "the tests' extension told no stacking: "
                          << (error ? error->message : "no answer");
            if (error) g_error_free(error);
            return std::nullopt;
        }
        GVariantPtr listed(g_variant_get_child_value(reply.get(), 0));
        gsize count = 0;
        const auto* ids = static_cast<const guint64*>(
            g_variant_get_fixed_array(listed.get(), &count, sizeof(guint64)));
        for (gsize i = 0; i < count; ++i) {
            if (ids[i] == upper) return true;
            if (ids[i] == lower) return false;
        }
        return std::nullopt;
    }

    // With GNOME's own shortcuts for keeping the focused window above the
    // others and for full screen (which the tests' account binds), the
    // window brought forward first where another has the focus; full screen
    // is done once the window covers the screen.
    std::vector<OverOthers> waysToStandOver() const override {
        return {OverOthers::keptAbove, OverOthers::fullScreen};
    }
    void standOver(DesktopSession& desktop, std::uint32_t window, OverOthers way) override {
        if (!keyboard()) return;
        // Nothing of this process's main loop runs from here until the keys
        // are in: the app (the card) takes no focus meanwhile.
        if (desktop.activeWindow() != window) {
            std::string appID;
            for (const auto& w : desktop.shownWindows().value_or(std::vector<BlockerWindow>{}))
                if (w.id == window) appID = w.appID;
            ASSERT_FALSE(appID.empty()) << "the shell names no app of window " << window;
            ASSERT_TRUE(desktop.activate(appID)) << "the shell did not bring " << appID << " forward";
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (desktop.activeWindow() != window) {
                ASSERT_LT(std::chrono::steady_clock::now(), limit)
                    << "brought forward, window " << window << " took no focus";
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        std::string why;
        EXPECT_TRUE(keyboard()->chord({GDK_KEY_Super_L, GDK_KEY_Shift_L,
                                       way == OverOthers::keptAbove ? unsigned{GDK_KEY_F11} : unsigned{GDK_KEY_F12}},
                                      why))
            << why;
        // Went full screen (Tovren takes a window over its card out of it
        // again at once).
        if (way == OverOthers::fullScreen) {
            EXPECT_TRUE(gnometest::runGnomeUntil([&] { return wentFullScreen(window); }))
                << "the window did not go full screen";
        }
    }

    bool wentFullScreen(std::uint32_t window) {
        GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
        GVariantPtr reply(g_dbus_connection_call_sync(
            bus.get(), stackingService, stackingPath, stackingService, "WentFullScreen", nullptr,
            G_VARIANT_TYPE("(at)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr));
        if (!reply) return false;
        GVariantPtr listed(g_variant_get_child_value(reply.get(), 0));
        gsize count = 0;
        const auto* ids = static_cast<const guint64*>(
            g_variant_get_fixed_array(listed.get(), &count, sizeof(guint64)));
        return std::find(ids, ids + count, guint64{window}) != ids + count;
    }

    // On the workspace in view and on every other, kept above the others
    // and not minimised, as the card is held.
    std::optional<bool> shows(std::uint32_t window) override {
        const auto place = whereIs(window);
        if (!place) return std::nullopt;
        return place->found && place->inView && place->onEveryWorkspace && place->above;
    }

    // What a person does to the card with GNOME's own means: moves it to the
    // next workspace by its shortcut (Super+Shift+Page Down, the view going
    // with it) and comes back (Super+Page Up); moves it there from the
    // window menu or by a drag in the overview, the view staying; unticks
    // "Always on Visible Workspace" in the window menu; takes "Always on
    // Top" away by its shortcut (the menu's item does the same, and is
    // greyed out while the shell keeps the card maximised, as GNOME 50 does
    // with a window nearly as large as the screen); closes it from the
    // window menu, also right after unticking "Always on Visible
    // Workspace" there. The extension hears of each from the shell at once.
    std::vector<std::string> waysToPutAway() const override {
        return {"next workspace by its shortcut", "next workspace", "off every workspace",
                "not kept above", "closed", "closed off every workspace"};
    }
    bool putsBackAtOnce(const std::string&) const override { return true; }
    void putAway(std::uint32_t window, const std::string& way) override {
        if (!keyboard()) return;
        const auto before = timesLeft(window);
        ASSERT_TRUE(before);
        // Done once the shell shows it done, also where it was undone at
        // once since.
        const auto left = [&](bool everyWorkspace) {
            const auto now = timesLeft(window);
            return now && (everyWorkspace ? now->first > before->first : now->second > before->second);
        };
        std::string why;
        if (way == "next workspace by its shortcut") {
            moveByShortcut(window);
        } else if (way == "next workspace") {
            ASSERT_TRUE(act(window, "next_workspace")) << "the window stayed on its workspace";
        } else if (way == "not kept above") {
            // Asked again until the shell shows it done: on a busy machine
            // the chord can come before the card has the keyboard.
            std::string focus;
            const auto takeAboveAway = [&] {
                focus = act(window, "activate") ? "" : " (it took no focus)";
                keyboard()->chord({GDK_KEY_Super_L, GDK_KEY_Shift_L, unsigned{GDK_KEY_F11}}, why);
            };
            ASSERT_TRUE(testkit::runUntilAsking([&] { return left(false); }, takeAboveAway))
                << "the window was still kept above" << focus << " " << why;
        } else {
            if (way != "closed") {
                fromWindowMenu(window, "Always on Visible Workspace");
                ASSERT_FALSE(testing::Test::HasFatalFailure());
                ASSERT_TRUE(left(true)) << "the window stayed on every workspace";
            }
            if (way != "off every workspace") fromWindowMenu(window, "Close");
        }
        if (testing::Test::HasFatalFailure() || !way.starts_with("closed")) return;
        // Closed once the app has let its window go.
        ASSERT_TRUE(gnometest::runGnomeUntil([&] {
            const auto place = whereIs(window);
            return place && !place->found;
        })) << "the window was not closed";
    }

    // Removed while blocking runs: the shell loads extensions only at login,
    // so the copy is put back, enabled, and the person is told to log out
    // once; the page reads the same.
    void expectHelperPutBackWhenRemoved() override {
        using Kind = DesktopHelperState::Kind;
        // The shell running our extension, as at a login.
        ASSERT_TRUE(connect());
        NotificationWatch notices(busAddress());
        const auto folder = GnomeShellExtension::installFolder();
        const auto application = GnomeShellExtension::servedApplication(folder);
        ASSERT_TRUE(application);
        RegisteredApplication registered(*application);
        ASSERT_TRUE(registered.registered());
        const int major = gnomeMajorOf(version_);
        GnomeShellDesktop desktop({TOVREN_TEST_GNOME_EXTENSION_SOURCE, major});
        ASSERT_TRUE(gnometest::runGnomeUntil([&] { return !desktop.needsLogOut(); }))
            << describeDesktopHelper("GNOME Shell's extension", desktop.helperState());

        // As GNOME's Extensions app removes it: the shell unloads it and
        // deletes its folder.
        const auto removed = gnomeOtherProcess(
            {"gdbus", "call", "--session", "--dest", "org.gnome.Shell", "--object-path",
             "/org/gnome/Shell", "--method", "org.gnome.Shell.Extensions.UninstallExtension",
             GnomeShellExtension::uuid});
        ASSERT_TRUE(removed.exit.cleanExit() && removed.output.starts_with("(true,)"))
            << removed.output;
        EXPECT_TRUE(gnometest::runGnomeUntil(
            [&] { return desktop.helperState().kind == Kind::needsLogOut; }))
            << "removed, the extension was not put back: "
            << describeDesktopHelper("GNOME Shell's extension", desktop.helperState());
        EXPECT_EQ(readWholeFile(folder / "extension.js").bytes,
                  GnomeShellExtension::extensionScript(TOVREN_TEST_GNOME_EXTENSION_SOURCE, major));
        EXPECT_EQ(GnomeShellExtension::servedApplication(folder), application);
        const auto enabled = gnomeShellList("enabled-extensions");
        EXPECT_NE(std::find(enabled.begin(), enabled.end(), GnomeShellExtension::uuid),
                  enabled.end());
        EXPECT_TRUE(gnometest::runGnomeUntil([&] { return !notices.titles().empty(); }))
            << "the person was not told";
        EXPECT_EQ(notices.titles(), std::vector<std::string>{"Tovren cannot hide apps"});
        const auto report = desktopHelperReport();
        ASSERT_TRUE(report);
        EXPECT_EQ(report->state, "needs-log-out");
        EXPECT_EQ(report->advice,
                  "GNOME Shell starts Tovren's newly installed extension only at the next login. "
                  "Log out and back in once.");
    }

    // Under the focused window, which the person keeps above the others
    // (its shortcut): the shell gives a new window the focus only where it
    // may come over the focused one.
    std::vector<std::string> waysToMapWithoutFocus() const override {
        return {"under the window kept above"};
    }
    std::shared_ptr<ChildProcess> launchWithoutFocus(DesktopSession& desktop,
                                                     const std::filesystem::path& runtime,
                                                     const std::string& appID,
                                                     const std::string&) override {
        if (!keyboard()) return nullptr;
        std::string why;
        EXPECT_TRUE(keyboard()->chord({GDK_KEY_Super_L, GDK_KEY_Shift_L, unsigned{GDK_KEY_F11}},
                                      why))
            << why;
        auto app = launchWaylandProbe(socket(), runtime, appID, true);
        EXPECT_TRUE(gnometest::runGnomeUntil(
            [&] { return !desktop.windowsOf(static_cast<std::int32_t>(app->pid())).empty(); },
            std::chrono::seconds(60)))
            << "the probe showed no window";
        return app;
    }

    // Off by `gnome-extensions disable` or by turning every extension off
    // (`disable-user-extensions`); the shell turns it off by itself, and
    // GNOME's switcher (Alt+Tab) then brings back the app used before the
    // card, unminimised.
    bool turnHelperOffAndBringForward(HelperOff way, ChildProcess& app) override {
        if (!keyboard()) return true;
        const auto off =
            way == HelperOff::everyOne
                ? gnomeOtherProcess({"gsettings", "set", "org.gnome.shell",
                                     "disable-user-extensions", "true"})
                : gnomeOtherProcess({"gnome-extensions", "disable", GnomeShellExtension::uuid});
        if (!off.exit.cleanExit()) {
            ADD_FAILURE() << "the extension could not be turned off: " << off.output;
            return true;
        }
        GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (readGnomeExtensionFacts(bus.get(), GnomeShellExtension::uuid).state == 1) {
            if (std::chrono::steady_clock::now() > limit) {
                ADD_FAILURE() << "the shell did not turn the extension off";
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::string why;
        const bool switched = keyboard()->chord({GDK_KEY_Alt_L, GDK_KEY_Tab}, why);
        EXPECT_TRUE(switched) << why;
        EXPECT_TRUE(switched && hosttest::waitProbeFocused(app, std::chrono::seconds(30)))
            << "Alt+Tab did not bring the app forward";
        return true;
    }

    // Brought forward with the extension's Activate; held once the news of
    // it (the app in front, then the windows shown as the window shows
    // again) has come, by stopping the shell's process (SIGSTOP). The first
    // call the back-end makes meanwhile times out; the ones after it must
    // not wait on the shell again, or the host's main loop (its window, the
    // card) waits a time-out for each.
    bool canHoldStill() const override { return true; }
    bool bringForwardHeldStill(DesktopSession& desktop, const std::string& appID,
                               const std::function<bool()>& done,
                               std::chrono::milliseconds limit) override {
        GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
        if (!bus) {
            ADD_FAILURE() << "no session bus";
            return false;
        }
        GnomeNewsSeen news(bus.get());
        // The shell's answer comes after all it told before: that is
        // forgotten, and what comes next is news of the app brought forward.
        desktop.activeWindow();
        news.forget();
        if (!desktop.activate(appID)) {
            ADD_FAILURE() << "the shell did not bring " << appID << " forward";
            return false;
        }
        if (!news.waitFor(appID, std::chrono::seconds(60))) {
            ADD_FAILURE() << "the shell told no news of " << appID << " brought forward; "
                          << news.told();
            return false;
        }
        GnomeLogKept log;
        if (!shell_.signalShell(SIGSTOP)) {
            ADD_FAILURE() << "the shell does not run";
            return false;
        }
        // One dispatch at a time: while the shell is held, a call the
        // back-end makes may take its whole time-out, and what is due keeps
        // coming.
        const auto end = std::chrono::steady_clock::now() + limit;
        bool held = done();
        while (!held && std::chrono::steady_clock::now() < end) {
            if (!g_main_context_iteration(nullptr, FALSE))
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            held = done();
        }
        shell_.signalShell(SIGCONT);
        const long timedOut = log.count("did not answer");
        EXPECT_GE(timedOut, 1) << "no call to the shell timed out while it was held";
        EXPECT_LE(timedOut, 1) << timedOut << " calls to the shell timed out while it was held: "
                               << "after the first, the back-end waited on it again";
        return held;
    }

    // GNOME's reason for each state of an extension, as the shell of this
    // version numbers it.
    void expectHelperStatesTold() override {
        using Kind = DesktopHelperState::Kind;
        GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
        ASSERT_TRUE(bus);
        // A shell slow to answer (a loaded machine) is told as one that does
        // not answer: asked again, as the host asks at its next look.
        const auto stateOf = [&](const char* uuid) {
            DesktopHelperState state;
            gnometest::runGnomeUntil([&] {
                state = gnomeExtensionState(readGnomeExtensionFacts(bus.get(), uuid));
                return state.kind != Kind::unreachable;
            });
            return state;
        };
        std::string shellVersion;
        gnometest::runGnomeUntil([&] {
            shellVersion = readGnomeExtensionFacts(bus.get(), gnomeOff).shellVersion;
            return !shellVersion.empty();
        });
        // The shell may still be loading ours, just started.
        DesktopHelperState ours;
        gnometest::runGnomeUntil([&] {
            ours = stateOf(GnomeShellExtension::uuid);
            return ours.kind != Kind::starting;
        });
        EXPECT_EQ(ours.kind, Kind::running) << ours.detail;
        EXPECT_EQ(stateOf(gnomeOutdated), (DesktopHelperState{Kind::outOfDate,
                                                               "GNOME Shell " + shellVersion}));
        EXPECT_FALSE(shellVersion.empty());
        const auto adviceOf = [&](const char* uuid) {
            const auto advice = gnomeExtensionAdvice(stateOf(uuid));
            return advice ? advice->reason + " " + advice->remedy : std::string("(none)");
        };
        EXPECT_EQ(adviceOf(gnomeOutdated), "Tovren's GNOME Shell extension does not know GNOME Shell " +
                                               shellVersion + ". Update Tovren.");
        // Updated while the shell runs (a newer Tovren put its copy in place,
        // declaring this shell): the shell still holds the copy it loaded at
        // login, and a login is what the person needs.
        const int major = gnomeMajorOf(version_);
        putTestExtension(gnomeOutdated, "\"42\", \"" + std::to_string(major) + "\"", major);
        EXPECT_EQ(stateOf(gnomeOutdated), (DesktopHelperState{Kind::needsLogOut,
                                                               "GNOME Shell " + shellVersion}));
        EXPECT_EQ(adviceOf(gnomeOutdated),
                  "GNOME Shell loaded an older copy of Tovren's extension at login, which does not "
                  "know GNOME Shell " + shellVersion +
                      "; the updated copy runs from the next login. Log out and back in once.");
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
        putTestExtension(gnomeLate, "\"" + std::to_string(major) + "\"", major);
        EXPECT_EQ(stateOf(gnomeLate).kind, Kind::needsLogOut);
        EXPECT_EQ(stateOf(gnomeAbsent).kind, Kind::notInstalled);
    }

private:
    // Where the tests' extension finds a window and which workspace is in
    // view; none, with a failure recorded, when it does not answer.
    struct WindowPlace {
        bool found = false;
        bool inView = false;
        bool onEveryWorkspace = false;
        bool above = false;
        int workspaceInView = 0;
    };
    std::optional<WindowPlace> whereIs(std::uint32_t window) {
        GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
        GError* error = nullptr;
        GVariantPtr reply(g_dbus_connection_call_sync(
            bus.get(), stackingService, stackingPath, stackingService, "Where",
            g_variant_new("(t)", guint64{window}), G_VARIANT_TYPE("(bbbbi)"),
            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error));
        if (!reply) {
            ADD_FAILURE() << "the tests' extension did not tell where window " << window
                          << " is: " << (error ? error->message : "no answer");
            if (error) g_error_free(error);
            return std::nullopt;
        }
        WindowPlace place;
        gboolean found = FALSE, inView = FALSE, everywhere = FALSE, above = FALSE;
        gint32 workspace = 0;
        g_variant_get(reply.get(), "(bbbbi)", &found, &inView, &everywhere, &above, &workspace);
        place.found = found;
        place.inView = inView;
        place.onEveryWorkspace = everywhere;
        place.above = above;
        place.workspaceInView = workspace;
        return place;
    }

    // How often `window` left every workspace, and stopped being kept
    // above; none, with a failure recorded, when the tests' extension does
    // not answer.
    std::optional<std::pair<unsigned, unsigned>> timesLeft(std::uint32_t window) {
        GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
        GVariantPtr reply(g_dbus_connection_call_sync(
            bus.get(), stackingService, stackingPath, stackingService, "TimesLeft",
            g_variant_new("(t)", guint64{window}), G_VARIANT_TYPE("(uu)"), G_DBUS_CALL_FLAGS_NONE,
            10000, nullptr, nullptr));
        if (!reply) {
            ADD_FAILURE() << "the tests' extension did not tell what window " << window << " left";
            return std::nullopt;
        }
        guint32 everyWorkspace = 0, above = 0;
        g_variant_get(reply.get(), "(uu)", &everyWorkspace, &above);
        return std::make_pair(unsigned{everyWorkspace}, unsigned{above});
    }

    // Does `what` ("activate", "next_workspace") to `window` through the
    // tests' extension; whether it showed done.
    bool act(std::uint32_t window, const char* what) {
        GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
        GVariantPtr reply(g_dbus_connection_call_sync(
            bus.get(), stackingService, stackingPath, stackingService, "Act",
            g_variant_new("(ts)", guint64{window}, what), G_VARIANT_TYPE("(b)"),
            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr));
        gboolean done = FALSE;
        if (reply) g_variant_get(reply.get(), "(b)", &done);
        return done;
    }

    // The labels of the window menu's items while it is open; none, with a
    // failure recorded, when the tests' extension does not answer.
    std::optional<std::vector<std::string>> windowMenu() {
        GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
        GVariantPtr reply(g_dbus_connection_call_sync(
            bus.get(), stackingService, stackingPath, stackingService, "MenuItems", nullptr,
            G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr));
        if (!reply) {
            ADD_FAILURE() << "the tests' extension told no window menu";
            return std::nullopt;
        }
        std::vector<std::string> labels;
        GVariantIter* iter = nullptr;
        const char* label = nullptr;
        g_variant_get(reply.get(), "(as)", &iter);
        while (g_variant_iter_next(iter, "&s", &label)) labels.emplace_back(label);
        g_variant_iter_free(iter);
        return labels;
    }

    // As a person picks `label` from the window menu with the keyboard: the
    // window given the focus, Alt+Space, the item, Return; done once the
    // menu has closed. Nothing of this process's main loop runs meanwhile.
    void fromWindowMenu(std::uint32_t window, const std::string& label) {
        if (!keyboard()) return;
        ASSERT_TRUE(act(window, "activate")) << "window " << window << " took no focus";
        const auto menuOpen = [&](bool open) {
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            for (;;) {
                const auto items = windowMenu();
                if (!items) return false;
                if (items->empty() != open) return true;
                if (std::chrono::steady_clock::now() > limit) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        };
        std::string why;
        ASSERT_TRUE(keyboard()->chord({GDK_KEY_Alt_L, GDK_KEY_space}, why)) << why;
        ASSERT_TRUE(menuOpen(true)) << "Alt+Space opened no window menu";
        GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
        GVariantPtr focused(g_dbus_connection_call_sync(
            bus.get(), stackingService, stackingPath, stackingService, "FocusMenuItem",
            g_variant_new("(s)", label.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
            10000, nullptr, nullptr));
        gboolean found = FALSE;
        if (focused) g_variant_get(focused.get(), "(b)", &found);
        ASSERT_TRUE(found) << "the window menu has no \"" << label << "\": " << [&] {
            std::string all;
            for (const auto& item : windowMenu().value_or(std::vector<std::string>{}))
                all += "\"" + item + "\" ";
            return all;
        }();
        ASSERT_TRUE(keyboard()->tap(GDK_KEY_Return, why)) << why;
        ASSERT_TRUE(menuOpen(false)) << "the window menu stayed open after \"" << label << "\"";
    }

    // The window given the focus (the shortcut moves the focused one), sent
    // to the next workspace with the view going along, and the view brought
    // back; each done once the shell shows the workspace in view changed.
    // Nothing of this process's main loop runs meanwhile, as in standOver().
    void moveByShortcut(std::uint32_t window) {
        if (!keyboard()) return;
        ASSERT_TRUE(act(window, "activate")) << "window " << window << " took no focus";
        const auto workspaceInView = [&](int index) {
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            for (;;) {
                const auto place = whereIs(window);
                if (!place) return false;
                if (place->workspaceInView == index) return true;
                if (std::chrono::steady_clock::now() > limit) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        };
        std::string why;
        ASSERT_TRUE(keyboard()->chord(
            {GDK_KEY_Super_L, GDK_KEY_Shift_L, unsigned{GDK_KEY_Page_Down}}, why))
            << why;
        ASSERT_TRUE(workspaceInView(1)) << "Super+Shift+Page Down did not go to the next workspace";
        ASSERT_TRUE(keyboard()->chord({GDK_KEY_Super_L, unsigned{GDK_KEY_Page_Up}}, why)) << why;
        ASSERT_TRUE(workspaceInView(0)) << "Super+Page Up did not come back to the first workspace";
    }

    // A keyboard of the shell's own input path; null, with a failure
    // recorded, where the shell refuses one.
    gnometest::MutterRemoteKeyboard* keyboard() {
        if (keyboard_) return keyboard_.get();
        std::string why;
        auto opened = gnometest::MutterRemoteKeyboard::open(why);
        // The shell makes its virtual keyboard at the first key.
        if (!opened || !opened->tap(GDK_KEY_Shift_L, why)) {
            ADD_FAILURE() << "the shell's remote desktop refused a keyboard: " << why;
            return nullptr;
        }
        keyboard_ = std::move(opened);
        return keyboard_.get();
    }

    PrivateGnomeShell& shell_;
    std::string version_;
    std::string failure_;
    std::unique_ptr<gnometest::MutterRemoteKeyboard> keyboard_;
};

}  // namespace

std::unique_ptr<CompositorUnderTest> startGnomeShell(const testkit::DebianRoot* root) {
    return std::make_unique<GnomeUnderTest>(root);
}

}  // namespace tovren::hosttest

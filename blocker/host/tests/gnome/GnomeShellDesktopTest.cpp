// The GNOME back-end against a real headless GNOME Shell on private buses:
// the extension's interface answers nothing beyond its methods, and a blocked GTK 4 Wayland
// app brought to the front is minimised while the card shows, placed and
// active; Escape on the card's keyboard brings the person back. A back-end
// dropped while it asks a hung shell whether it answers again is not reached
// by the answer.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string_view>

#include "BlockerHostFakes.h"
#include "EngineTest.h"
#include "MutterRemoteKeyboard.h"
#include "PrivateGnomeShell.h"
#include "blocker/host/BlockerReturnText.h"
#include "blocker/host/BlockerReturnWindow.h"
#include "blocker/host/BlockerRuntime.h"
#include "blocker/host/BrowserTabReading.h"
#include "blocker/host/DesktopBlockerEnvironment.h"
#include "blocker/host/DesktopBlockerHost.h"
#include "blocker/host/DesktopHelperSetup.h"
#include "blocker/host/DesktopSessionFactory.h"
#include "blocker/host/GLibBlockerWaits.h"
#include "blocker/host/gnome/GnomeShellDesktop.h"
#include "blocker/host/gnome/GnomeShellExtension.h"
#include "platform/ChildProcess.h"
#include "platform/GObjectPtr.h"
#include "support/AtomicFile.h"
#include "support/Log.h"
#include "testkit/MissingComponent.h"

namespace tovren {
namespace {

using gnometest::MutterRemoteKeyboard;
using gnometest::PrivateGnomeShell;
using gnometest::runGnomeUntil;

const std::filesystem::path gnomeTestSource = TOVREN_TEST_GNOME_EXTENSION_SOURCE;

// A new account's first login shows GNOME's welcome tour over everything:
// the tests' account has seen it.
void skipGnomeWelcome() {
    GObjectPtr<GSettings> settings(g_settings_new("org.gnome.shell"));
    g_settings_set_string(settings.get(), "welcome-dialog-last-shown-version", "999");
    g_settings_sync();
}

// The app's launch puts the extension in place and enables it, then the
// shell starts as at the next login; the test fails where the shell cannot.
#define TOVREN_START_GNOME_SHELL(shell)                                         \
    auto& shell = PrivateGnomeShell::prepared();                                \
    {                                                                           \
        prepareDesktopHelper(gnomeTestSource, 43);                              \
        skipGnomeWelcome();                                                     \
        std::string why;                                                        \
        if (!shell.startShell(why)) FAIL() << "GNOME Shell cannot start here: " << why; \
    }

// Calls the extension's object directly, as any client of the bus could.
struct GnomeTestCall {
    GVariantPtr reply;
    std::string error;
};
GnomeTestCall callExtension(const char* interface, const char* method, GVariant* parameters) {
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    GError* error = nullptr;
    GnomeTestCall call;
    call.reply.reset(g_dbus_connection_call_sync(
        bus.get(), GnomeShellExtension::busName, GnomeShellExtension::objectPath, interface,
        method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error));
    if (error) {
        GCharPtr remote(g_dbus_error_get_remote_error(error));
        call.error = remote ? remote.get() : error->message;
        g_error_free(error);
    }
    return call;
}

class GnomeShellDesktopTest : public blockertest::EngineTest {
protected:
    std::unique_ptr<GnomeShellDesktop> desktop;

    bool waitForInterface() {
        desktop = std::make_unique<GnomeShellDesktop>(
            GnomeShellDesktop::Options{gnomeTestSource, 43});
        return runGnomeUntil([&] { return !desktop->needsLogOut(); });
    }

    std::optional<BlockerReturnPlacement::Window> windowOf(pid_t pid) {
        auto all = desktop->windowsOf(pid);
        if (all.empty()) return std::nullopt;
        return all.front();
    }

    // Brings the probe to the front as a person would, asking again now and
    // then while the shell is still taking the window on.
    bool activateUntil(const std::string& app, const std::function<bool()>& done) {
        auto lastAsked = std::chrono::steady_clock::now() - std::chrono::hours(1);
        return runGnomeUntil([&] {
            if (done()) return true;
            if (std::chrono::steady_clock::now() - lastAsked > std::chrono::seconds(2)) {
                desktop->activate(app);
                lastAsked = std::chrono::steady_clock::now();
            }
            return false;
        });
    }
};

TEST_F(GnomeShellDesktopTest, InterfaceRefusesAnythingOutsideItsMethods) {
    TOVREN_START_GNOME_SHELL(shell);
    ASSERT_TRUE(waitForInterface()) << "the extension never answered on the bus";

    // Exactly its own methods are offered.
    auto introspected = callExtension("org.freedesktop.DBus.Introspectable", "Introspect", nullptr);
    ASSERT_TRUE(introspected.reply) << introspected.error;
    const char* xml = nullptr;
    g_variant_get(introspected.reply.get(), "(&s)", &xml);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    ASSERT_TRUE(node);
    GDBusInterfaceInfo* ours =
        g_dbus_node_info_lookup_interface(node, GnomeShellExtension::interfaceName);
    ASSERT_TRUE(ours);
    std::set<std::string> methods;
    for (GDBusMethodInfo** m = ours->methods; m && *m; ++m) methods.insert((*m)->name);
    EXPECT_EQ(methods, (std::set<std::string>{"FrontWindow", "ActiveWindow", "WindowsOf",
                                              "ShownWindows", "MinimizeWindow", "Minimize",
                                              "Activate", "PlaceOwnWindow"}));
    EXPECT_EQ(ours->properties ? ours->properties[0] : nullptr, nullptr) << "no properties";
    g_dbus_node_info_unref(node);

    auto probe = shell.launch(TOVREN_BLOCKER_PROBE, {"org.tovren.OtherProbe", "300", "200"});
    ASSERT_TRUE(runGnomeUntil([&] {
        auto w = windowOf(probe->pid());
        return w && w->bounds.width > 0;
    }));
    const auto before = *windowOf(probe->pid());

    struct Refused {
        const char* why;
        const char* interface;
        const char* method;
        GVariant* parameters;
        const char* error;
    };
    const Refused cases[] = {
        {"no evaluation of code", GnomeShellExtension::interfaceName, "Eval",
         g_variant_new("(s)", "global.context"), "org.freedesktop.DBus.Error.UnknownMethod"},
        {"GNOME's own Eval is not ours to pass on", "org.gnome.Shell", "Eval",
         g_variant_new("(s)", "1"), "org.freedesktop.DBus.Error.UnknownMethod"},
        {"no window contents", GnomeShellExtension::interfaceName, "Screenshot",
         g_variant_new("(t)", guint64{before.id}), "org.freedesktop.DBus.Error.UnknownMethod"},
        {"arguments of the wrong type", GnomeShellExtension::interfaceName, "Minimize",
         g_variant_new("(i)", 1), "org.freedesktop.DBus.Error.InvalidArgs"},
        {"another process's window is not placed", GnomeShellExtension::interfaceName,
         "PlaceOwnWindow", g_variant_new("(tiiii)", guint64{before.id}, 900, 700, 50, 50),
         "com.quelvarion.tovren.ShellWindows.Error.NotYours"},
    };
    for (const auto& c : cases) {
        auto call = callExtension(c.interface, c.method, c.parameters);
        EXPECT_FALSE(call.reply) << c.why;
        EXPECT_EQ(call.error, c.error) << c.why;
    }
    // Windows with their frames are listed per process only.
    EXPECT_FALSE(callExtension(GnomeShellExtension::interfaceName, "WindowsOf",
                               g_variant_new("(i)", 0))
                     .error.empty());
    // The refused placement did not move the window.
    auto after = windowOf(probe->pid());
    ASSERT_TRUE(after);
    EXPECT_EQ(after->bounds.width, 300);
    EXPECT_NE(after->bounds.x, 900);
}

TEST_F(GnomeShellDesktopTest, BlockedWaylandAppIsMinimisedAndTheCardShowsActiveOverIt) {
    TOVREN_START_GNOME_SHELL(shell);
    ASSERT_TRUE(gtk_init_check());
    ASSERT_TRUE(waitForInterface()) << "the extension never answered on the bus";
    EXPECT_TRUE(desktop->abilities().hidesApps);

    // The card's actions reach the runtime as in the app.
    std::vector<BlockerReturnAction> actions;
    BlockerRuntime* acting = nullptr;
    bool backInTovren = false;
    BlockerReturnWindow card{[] { return BlockerTimeFormat(BlockerTimeFormat::twentyFour); },
                             [&](BlockerReturnAction a) {
                                 actions.push_back(a);
                                 if (a == BlockerReturnAction::back && acting)
                                     acting->backToTovren();
                             }};
    hosttest::NoTabs tabs;
    ContinuousBlockerWait waiter;
    DesktopBlockerEnvironment environment{*desktop, card, tabs, waiter};
    GLibBlockerTimers timers;
    SystemBlockerClockEvents clockEvents;
    const BlockItem probe{"app:org.tovren.BlockedProbe", "Blocked Probe"};
    setList(true, {probe}, std::vector<BlockWindow>{daily(540, 720)});
    BlockerRuntime runtime(*core, environment, BlockerRuntimeServices{waiter, timers, clockEvents},
                           BlockerFirstBlockNote::inMemory(), [&] { backInTovren = true; });
    acting = &runtime;
    runtime.start();

    auto app = shell.launch(TOVREN_BLOCKER_PROBE, {"org.tovren.BlockedProbe", "500", "400"});
    ASSERT_TRUE(runGnomeUntil([&] { return windowOf(app->pid()).has_value(); }))
        << "the probe's window never showed";
    ASSERT_TRUE(activateUntil("org.tovren.BlockedProbe", [&] {
        auto w = windowOf(app->pid());
        return w && w->minimized;
    })) << "the blocked app was not minimised; front: "
        << (desktop->frontmost() ? desktop->frontmost()->bundleID : "(none)");
    ASSERT_TRUE(runGnomeUntil([&] { return card.isVisible(); })) << "no card";
    EXPECT_EQ(runtime.enforcer().shownItemID(), probe.id);
    ASSERT_TRUE(card.content());
    EXPECT_EQ(card.content()->itemName, "Blocked Probe");

    // The shell lists the card among this process's windows and put it where
    // the card placed itself: centred on the 1280 x 800 display.
    std::optional<BlockerReturnPlacement::Window> placed;
    ASSERT_TRUE(runGnomeUntil([&] {
        placed.reset();
        for (const auto& w : desktop->windowsOf(getpid()))
            if (desktop->titleOf(w.id) == BlockerReturnText::cardLabel) placed = w;
        return placed && card.frame() && std::abs(placed->bounds.x - card.frame()->x) <= 1 &&
               std::abs(placed->bounds.y - card.frame()->y) <= 1;
    })) << "card at " << (placed ? placed->bounds.x : -1) << "," << (placed ? placed->bounds.y : -1)
        << " size " << (placed ? placed->bounds.width : -1) << "x" << (placed ? placed->bounds.height : -1)
        << ", placed by the card at " << (card.frame() ? card.frame()->x : -1) << ","
        << (card.frame() ? card.frame()->y : -1) << " size " << (card.frame() ? card.frame()->width : -1) << "x"
        << (card.frame() ? card.frame()->height : -1);
    EXPECT_NEAR(placed->bounds.x + placed->bounds.width / 2, 640, 2);
    // The card, which has no X id here, is not taken for the app in front.
    auto front = environment.frontmost();
    EXPECT_FALSE(front && front->pid == getpid()) << front->bundleID;

    // The card is the shell's active window, over the minimised app.
    ASSERT_TRUE(runGnomeUntil([&] { return desktop->activeWindow() == placed->id; }))
        << "the card never became the active window";

    // The blocked app stays minimised under it.
    EXPECT_TRUE(windowOf(app->pid())->minimized);

    // Keys from the shell's own input path. It makes its virtual keyboard
    // at the first key and the card hears of a new keyboard only then:
    // Shift, which the card leaves alone, is tapped until it reaches the card.
    std::string why;
    auto keyboard = MutterRemoteKeyboard::open(why);
    ASSERT_TRUE(keyboard) << "the shell's remote desktop refused a keyboard: " << why;
    std::vector<guint> reached;
    GtkEventController* heard = gtk_event_controller_key_new();
    g_signal_connect(heard, "key-pressed",
                     G_CALLBACK(+[](GtkEventControllerKey*, guint key, guint, GdkModifierType,
                                    gpointer keys) -> gboolean {
                         static_cast<std::vector<guint>*>(keys)->push_back(key);
                         return FALSE;
                     }),
                     &reached);
    gtk_widget_add_controller(card.window(), heard);
    const auto shiftReached = [&] {
        return std::find(reached.begin(), reached.end(), GDK_KEY_Shift_L) != reached.end();
    };
    auto lastTap = std::chrono::steady_clock::now() - std::chrono::hours(1);
    ASSERT_TRUE(runGnomeUntil([&] {
        if (shiftReached()) return true;
        if (std::chrono::steady_clock::now() - lastTap > std::chrono::milliseconds(500)) {
            EXPECT_TRUE(keyboard->tap(GDK_KEY_Shift_L, why)) << why;
            lastTap = std::chrono::steady_clock::now();
        }
        return false;
    })) << "no key reached the card; the shell's focus is on "
        << desktop->titleOf(desktop->activeWindow().value_or(0));

    // Return does nothing: the Shift tapped after it arrives with the card
    // still up and no action taken.
    reached.clear();
    ASSERT_TRUE(keyboard->tap(GDK_KEY_Return, why)) << why;
    ASSERT_TRUE(keyboard->tap(GDK_KEY_Shift_L, why)) << why;
    ASSERT_TRUE(runGnomeUntil(shiftReached));
    EXPECT_TRUE(actions.empty());
    EXPECT_TRUE(card.isVisible());

    // Escape goes back: the card closes and Tovren is brought to the front.
    ASSERT_TRUE(keyboard->tap(GDK_KEY_Escape, why)) << why;
    ASSERT_TRUE(runGnomeUntil([&] { return !card.isVisible(); })) << "the card stayed up";
    EXPECT_EQ(actions, std::vector<BlockerReturnAction>{BlockerReturnAction::back});
    EXPECT_TRUE(backInTovren);
    EXPECT_FALSE(runtime.enforcer().shownItemID());

    runtime.stop();
    EXPECT_FALSE(card.isVisible());
}

// Sees each ActiveWindow call this process sends on the shared session
// connection, as it leaves.
GDBusMessage* gnomeCountActiveWindowCalls(GDBusConnection*, GDBusMessage* message,
                                          gboolean incoming, gpointer data) {
    if (!incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
        g_strcmp0(g_dbus_message_get_member(message), "ActiveWindow") == 0)
        ++*static_cast<std::atomic<int>*>(data);
    return message;
}

// The shell held still (SIGSTOP): the first call times out, the next ones
// are not waited on, and the shell is asked without waiting whether it
// answers again. The back-end dropped meanwhile must not be reached by
// that answer once the shell runs on.
TEST_F(GnomeShellDesktopTest, DroppedWhileAskingAHungShellItIsNotReachedByTheAnswer) {
    TOVREN_START_GNOME_SHELL(shell);
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    ASSERT_TRUE(bus);
    // The log kept from the back-end's start and the calls counted until the
    // test ends, however it ends.
    struct Watch {
        GDBusConnection* bus;
        std::vector<std::string> lines;
        std::atomic<int> asked = 0;
        guint filter = 0;
        explicit Watch(GDBusConnection* b) : bus(b) {
            setLogSink([this](std::string_view line) { lines.emplace_back(line); });
            filter = g_dbus_connection_add_filter(bus, &gnomeCountActiveWindowCalls, &asked, nullptr);
        }
        ~Watch() {
            g_dbus_connection_remove_filter(bus, filter);
            setLogSink({});
        }
    } watch(bus.get());
    auto& asked = watch.asked;
    const auto logged = [&](std::string_view part) {
        return std::count_if(watch.lines.begin(), watch.lines.end(),
                             [&](const std::string& line) { return line.find(part) != line.npos; });
    };
    // Whether the back-end takes the shell as answering: the last of its
    // lines on that says so, or there is none.
    const auto answering = [&] {
        for (auto line = watch.lines.rbegin(); line != watch.lines.rend(); ++line) {
            if (line->find("answers again") != line->npos) return true;
            if (line->find("did not answer") != line->npos) return false;
        }
        return true;
    };

    ASSERT_TRUE(waitForInterface()) << "the extension never answered on the bus";
    // On a loaded machine a call of the back-end's first looks may time out
    // already; the shell is then asked again until it answers.
    ASSERT_TRUE(runGnomeUntil(answering)) << "the shell did not answer again";
    const auto timedOut = logged("did not answer");
    const auto answeredAgain = logged("answers again");

    ASSERT_TRUE(shell.signalShell(SIGSTOP));
    EXPECT_FALSE(desktop->activeWindow());
    const int sent = asked;
    EXPECT_FALSE(desktop->frontWindow(0));
    EXPECT_EQ(logged("did not answer"), timedOut + 1);
    EXPECT_TRUE(runGnomeUntil([&] { return asked > sent; }))
        << "the held shell was not asked again whether it answers";
    desktop.reset();
    EXPECT_TRUE(shell.signalShell(SIGCONT));
    // The shell answers in turn: once it answered this call on the same
    // connection, its answer to the earlier one is on its way here. (It
    // refuses it: the dropped back-end let go of Tovren's application id.)
    const auto after = callExtension(GnomeShellExtension::interfaceName, "ActiveWindow", nullptr);
    EXPECT_TRUE(after.reply || after.error == "org.freedesktop.DBus.Error.AccessDenied")
        << after.error;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(logged("answers again"), answeredAgain) << "the answer reached the dropped back-end";
}

}  // namespace
}  // namespace tovren

// The front app, hiding and activating under a real KWin (kwin_wayland
// --virtual) through our KWin script.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "HeadlessKwin.h"
#include "testkit/desktop/PrivateDesktop.h"
#include "WaylandProbe.h"
#include "blocker/host/kwin/KwinDesktop.h"
#include "platform/ChildProcess.h"
#include "platform/GObjectPtr.h"
#include "testkit/TempFolder.h"

namespace tovren {
namespace {

using hosttest::HeadlessKwin;
using hosttest::launchWaylandProbe;
using testkit::runUntil;

bool kwinScriptLoaded(GDBusConnection* bus) {
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus, "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "isScriptLoaded",
        g_variant_new("(s)", KwinDesktop::scriptName), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr));
    gboolean loaded = FALSE;
    if (reply) g_variant_get(reply.get(), "(b)", &loaded);
    return loaded;
}

TEST(KwinDesktopTest, WithoutKwinNothingIsSeenOrHidden) {
    testkit::TempFolder folder("tovren-no-kwin-");
    KwinDesktop desktop(nullptr, folder / "missing.js");
    EXPECT_FALSE(desktop.available());
    EXPECT_EQ(desktop.abilities(), DesktopAbilities{});
    EXPECT_FALSE(desktop.frontmost());
    EXPECT_FALSE(desktop.hide("org.example.App"));
    EXPECT_FALSE(desktop.activate("org.example.App"));
}

TEST(KwinDesktopTest, FrontAppIsSeenHiddenAndBroughtBackInKwin) {
    HeadlessKwin kwin;
    if (!kwin.started()) GTEST_SKIP() << "KWin cannot start here: " << kwin.failure();
    testkit::TempFolder runtime("tovren-probe-runtime-");
    std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all);

    auto desktop = std::make_unique<KwinDesktop>(kwin.bus(), TOVREN_KWIN_SCRIPT,
                                                 std::vector<std::string>{});
    ASSERT_TRUE(desktop->available());
    EXPECT_TRUE(kwinScriptLoaded(kwin.bus()));
    EXPECT_EQ(desktop->abilities(), (DesktopAbilities{true, true, true, true}));
    ASSERT_TRUE(runUntil([&] { return !desktop->scriptInterface().empty(); }))
        << "the script never reported";
    EXPECT_EQ(desktop->scriptInterface(), "kwin5") << "this machine runs KWin 5.27";

    std::vector<BlockerFrontmost> activations;
    auto watch = desktop->observeActivation([&](BlockerFrontmost f) { activations.push_back(f); });
    auto probe = launchWaylandProbe(kwin.socket(), runtime.path());
    const BlockerFrontmost expected{"org.tovren.BlockedProbe",
                                    static_cast<std::int32_t>(probe->pid())};
    ASSERT_TRUE(runUntil([&] { return desktop->frontmost() == expected; }))
        << "the probe never came to the front";
    ASSERT_TRUE(runUntil([&] { return !activations.empty(); }));
    EXPECT_EQ(activations.back(), expected);
    const auto window = desktop->frontWindow();
    ASSERT_TRUE(window);
    EXPECT_EQ(desktop->titleOf(*window), "Blocked probe");
    auto probeWindow = [&]() -> std::optional<BlockerReturnPlacement::Window> {
        for (const auto& w : desktop->windows()) {
            if (w.id == *window) return w;
        }
        return std::nullopt;
    };
    ASSERT_TRUE(probeWindow());
    EXPECT_TRUE(probeWindow()->ordinary);
    EXPECT_EQ(probeWindow()->pid, expected.pid);
    EXPECT_GE(probeWindow()->bounds.width, 500) << "the frame holds the window";
    EXPECT_GE(probeWindow()->bounds.height, 400);

    EXPECT_FALSE(desktop->hide("org.tovren.blockedprobe")) << "ids compare exactly";
    EXPECT_TRUE(desktop->hide(expected.bundleID));
    ASSERT_TRUE(runUntil([&] { return probeWindow() && probeWindow()->minimized; }))
        << "the probe was not minimised";
    EXPECT_NE(desktop->frontmost(), expected);

    EXPECT_TRUE(desktop->activate(expected.bundleID));
    ASSERT_TRUE(runUntil([&] {
        return probeWindow() && !probeWindow()->minimized && desktop->frontmost() == expected &&
               desktop->activeWindow() == window;
    })) << "the probe did not come back";
    // The card's placing moves windows of this process only.
    EXPECT_FALSE(desktop->placeOwnWindow(*window, BrowserBounds{0, 0, 400, 300}));

    // Only KWin may talk to the script's object.
    GError* error = nullptr;
    GObjectPtr<GDBusConnection> intruder(g_dbus_connection_new_for_address_sync(
        kwin.busAddress().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error));
    ASSERT_TRUE(intruder);
    // Asked without waiting: the object answers from this main loop.
    struct Answer {
        bool done = false;
        GVariant* value = nullptr;
        GError* error = nullptr;
    } answer;
    g_dbus_connection_call(
        intruder.get(), "com.quelvarion.tovren.KWinBlocker", "/com/quelvarion/tovren/KWinBlocker",
        "com.quelvarion.tovren.KWinBlocker", "Update",
        g_variant_new("(s)", R"({"api":"kwin5","active":"","windows":[]})"), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 3000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* a = static_cast<Answer*>(data);
            a->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &a->error);
            a->done = true;
        },
        &answer);
    ASSERT_TRUE(runUntil([&] { return answer.done; }));
    EXPECT_FALSE(answer.value);
    if (answer.value) g_variant_unref(answer.value);
    ASSERT_TRUE(answer.error);
    EXPECT_TRUE(g_error_matches(answer.error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED))
        << answer.error->message;
    g_error_free(answer.error);
    EXPECT_EQ(desktop->frontmost(), expected) << "a forged report was taken";

    // Dropped, the desktop unloads its script.
    watch.reset();
    desktop.reset();
    EXPECT_FALSE(kwinScriptLoaded(kwin.bus())) << "the script stayed loaded in KWin";
}

}  // namespace
}  // namespace tovren

// KWin (kwin_wayland --virtual) through our KWin script: without KWin, and
// KWin as one of the compositors the shared Wayland desktop steps walk
// (WaylandDesktopTest), with what only it must show: the script loaded and
// reporting, its object deaf to anybody but KWin, unloaded at the end.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "CompositorUnderTest.h"
#include "HeadlessKwin.h"
#include "blocker/host/kwin/KwinDesktop.h"
#include "platform/GObjectPtr.h"
#include "testkit/TempFolder.h"
#include "testkit/desktop/PrivateDesktop.h"

namespace tovren {
namespace {

using hosttest::HeadlessKwin;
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

class KwinUnderTest final : public hosttest::CompositorUnderTest {
public:
    std::string failure() const override { return kwin_.failure(); }
    std::filesystem::path socket() const override { return kwin_.socket(); }
    DesktopAbilities abilities() const override { return {true, true, true, true}; }

    std::unique_ptr<DesktopSession> connect() override {
        auto desktop = std::make_unique<KwinDesktop>(kwin_.bus(), TOVREN_KWIN_SCRIPT,
                                                     std::vector<std::string>{});
        if (!desktop->available()) {
            ADD_FAILURE() << "KWin's scripting did not take our script";
            return nullptr;
        }
        EXPECT_TRUE(kwinScriptLoaded(kwin_.bus()));
        if (!runUntil([&] { return !desktop->scriptInterface().empty(); })) {
            ADD_FAILURE() << "the script never reported";
            return nullptr;
        }
        EXPECT_EQ(desktop->scriptInterface(), "kwin5") << "this machine runs KWin 5.27";
        return desktop;
    }

    // Only KWin may talk to the script's object: a report forged by another
    // client of the bus is refused and changes nothing.
    void expectOthersRefused(DesktopSession& desktop, const BlockerFrontmost& front) override {
        GError* error = nullptr;
        GObjectPtr<GDBusConnection> intruder(g_dbus_connection_new_for_address_sync(
            kwin_.busAddress().c_str(),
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
            intruder.get(), "com.quelvarion.tovren.KWinBlocker",
            "/com/quelvarion/tovren/KWinBlocker", "com.quelvarion.tovren.KWinBlocker", "Update",
            g_variant_new("(s)", R"({"api":"kwin5","active":"","windows":[]})"), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 3000, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* a = static_cast<Answer*>(data);
                a->value =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &a->error);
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
        EXPECT_EQ(desktop.frontmost(), front) << "a forged report was taken";
    }

    // Dropped, the desktop unloads its script.
    void expectLetGo(std::unique_ptr<DesktopSession> desktop) override {
        desktop.reset();
        EXPECT_FALSE(kwinScriptLoaded(kwin_.bus())) << "the script stayed loaded in KWin";
    }

private:
    HeadlessKwin kwin_;
};

}  // namespace

std::unique_ptr<hosttest::CompositorUnderTest> hosttest::startKwin() {
    return std::make_unique<KwinUnderTest>();
}

}  // namespace tovren

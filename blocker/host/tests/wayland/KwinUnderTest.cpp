// KWin (kwin_wayland --virtual) as one of the compositors the Wayland desktop
// steps walk, with what only it must show: the script loaded and reporting
// through the interface of its KWin (5.27 or Plasma 6), its object deaf to
// anybody but KWin, unloaded at the end.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fstream>

#include "CompositorUnderTest.h"
#include "HeadlessKwin.h"
#include "blocker/host/kwin/KwinDesktop.h"
#include "platform/GObjectPtr.h"
#include "testkit/desktop/PrivateDesktop.h"

namespace tovren::hosttest {

namespace {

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

class KwinUnderTest final : public CompositorUnderTest {
public:
    // KWin reads the script from its path: a copy in its folder, which a
    // KWin inside a root sees too.
    explicit KwinUnderTest(const testkit::DebianRoot* root)
        : kwin_(root), version_(installedVersion("kwin-wayland", root)),
          script_(kwin_.folder() / "tovren-blocker.js") {
        std::error_code ec;
        if (kwin_.started())
            std::filesystem::copy_file(TOVREN_KWIN_SCRIPT, script_,
                                       std::filesystem::copy_options::overwrite_existing, ec);
    }

    std::string failure() const override { return kwin_.failure(); }
    std::filesystem::path socket() const override { return kwin_.socket(); }
    std::filesystem::path runtime() const override { return kwin_.runtime(); }
    std::string busAddress() const override { return kwin_.busAddress(); }
    std::string version() const override { return version_; }
    DesktopAbilities abilities() const override { return {true, true, true, true}; }

    std::unique_ptr<DesktopSession> connect() override {
        auto desktop =
            std::make_unique<KwinDesktop>(kwin_.bus(), script_, std::vector<std::string>{});
        if (!desktop->available()) {
            ADD_FAILURE() << "KWin's scripting did not take our script: "
                          << describeDesktopHelper("the KWin script", desktop->helperState());
            return nullptr;
        }
        EXPECT_TRUE(kwinScriptLoaded(kwin_.bus()));
        if (!runUntil([&] { return !desktop->scriptInterface().empty(); })) {
            ADD_FAILURE() << "the script never reported: "
                          << describeDesktopHelper("the KWin script", desktop->helperState());
            return nullptr;
        }
        // KWin 5.27's packages are "4:5.27...", Plasma 6's "4:6...".
        EXPECT_EQ(desktop->scriptInterface(), version_.starts_with("4:5.") ? "kwin5" : "plasma6")
            << "KWin " << version_;
        EXPECT_EQ(desktop->helperState().kind, DesktopHelperState::Kind::running);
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

    // A script missing, and one KWin runs but that fails in it, are told.
    void expectHelperStatesTold() override {
        using Kind = DesktopHelperState::Kind;
        {
            KwinDesktop missing(kwin_.bus(), kwin_.folder() / "missing.js",
                                std::vector<std::string>{});
            EXPECT_EQ(missing.helperState().kind, Kind::notInstalled);
        }
        const auto broken = kwin_.folder() / "broken.js";
        std::ofstream(broken) << "throw new Error('broken on purpose');\n";
        KwinDesktop desktop(kwin_.bus(), broken, std::vector<std::string>{});
        EXPECT_TRUE(runUntil([&] { return desktop.helperState().kind != Kind::starting; },
                             std::chrono::seconds(30)));
        EXPECT_EQ(desktop.helperState().kind, Kind::failed)
            << describeDesktopHelper("the KWin script", desktop.helperState());
        EXPECT_TRUE(desktop.scriptInterface().empty()) << "a failing script never reports";
    }

    // Dropped, the desktop unloads its script.
    void expectLetGo(std::unique_ptr<DesktopSession> desktop) override {
        desktop.reset();
        EXPECT_FALSE(kwinScriptLoaded(kwin_.bus())) << "the script stayed loaded in KWin";
    }

private:
    HeadlessKwin kwin_;
    std::string version_;
    std::filesystem::path script_;
};

}  // namespace

std::unique_ptr<CompositorUnderTest> startKwin(const testkit::DebianRoot* root) {
    return std::make_unique<KwinUnderTest>(root);
}

}  // namespace tovren::hosttest

// KWin (kwin_wayland --virtual) as one of the compositors the Wayland desktop
// steps walk, with what only it must show: the script loaded and reporting
// through the interface of its KWin (5.27 or Plasma 6), its object deaf to
// anybody but KWin, the script deaf to anybody but the connection that
// loaded it, whoever owns a bus name, and gone with it, unloaded at the end.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

#include "CompositorUnderTest.h"
#include "HeadlessKwin.h"
#include "KwinPerson.h"
#include "WaylandProbe.h"
#include "blocker/host/BlockerReturnText.h"
#include "blocker/host/kwin/KwinDesktop.h"
#include "platform/ChildProcess.h"
#include "platform/GObjectPtr.h"
#include "testkit/TempFolder.h"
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

// Another client that takes the bus name Tovren's KWin blocker once owned
// and offers the script's object there, counting the calls it gets and
// answering a waiting "Next" with nothing to do.
class KwinScriptImpostor {
public:
    explicit KwinScriptImpostor(GDBusConnection* bus) : bus_(bus) {
        if (!bus_) return;
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
            "<node><interface name='com.quelvarion.tovren.KWinBlocker'>"
            "<method name='Update'><arg type='s' direction='in'/></method>"
            "<method name='Next'><arg type='s' direction='out'/></method>"
            "</interface></node>",
            nullptr);
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
                ++static_cast<KwinScriptImpostor*>(data)->calls;
                g_dbus_method_invocation_return_value(
                    invocation, g_strcmp0(method, "Next") == 0
                                    ? g_variant_new("(s)", R"({"do":"none"})")
                                    : nullptr);
            },
            nullptr, nullptr, {}};
        registration_ = g_dbus_connection_register_object(
            bus_.get(), "/com/quelvarion/tovren/KWinBlocker", info->interfaces[0], &vtable, this,
            nullptr, nullptr);
        g_dbus_node_info_unref(info);
        GVariantPtr owned(g_dbus_connection_call_sync(
            bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "com.quelvarion.tovren.KWinBlocker", 4u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr));
        guint32 result = 0;
        if (owned) g_variant_get(owned.get(), "(u)", &result);
        ownsName_ = result == 1;
    }
    ~KwinScriptImpostor() {
        if (registration_ != 0) g_dbus_connection_unregister_object(bus_.get(), registration_);
        if (bus_) g_dbus_connection_close_sync(bus_.get(), nullptr, nullptr);
    }

    bool ownsTheName() const { return ownsName_; }
    int calls = 0;

private:
    GObjectPtr<GDBusConnection> bus_;
    guint registration_ = 0;
    bool ownsName_ = false;
};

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
    std::filesystem::path configFolder() const override { return kwin_.configFolder(); }
    std::string version() const override { return version_; }
    DesktopAbilities abilities() const override { return {true, true, true, true}; }

    std::unique_ptr<DesktopSession> connect() override { return connectNaming({}); }
    std::unique_ptr<DesktopSession> connectNaming(std::vector<std::string> entryFolders) override {
        auto desktop = std::make_unique<KwinDesktop>(kwin_.bus(), script_, std::move(entryFolders));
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

    // The windows as the script reports KWin's stacking, top-most first.
    std::optional<bool> stacksAbove(DesktopSession& desktop, std::uint32_t upper,
                                    std::uint32_t lower) override {
        const auto all = desktop.windows();
        const auto at = [&](std::uint32_t id) {
            return std::find_if(all.begin(), all.end(), [&](const auto& w) { return w.id == id; });
        };
        const auto u = at(upper), l = at(lower);
        return u != all.end() && l != all.end() && u < l;
    }

    // What a person does with KWin's window menu to the card: minimises it,
    // moves it, closes it; done once KWin has done it.
    std::vector<std::string> waysToPutAway() const override {
        return {"minimised", "moved", "closed"};
    }
    void putAway(std::uint32_t, const std::string& way) override {
        const std::string card = "var c = windowOf(" + std::to_string(getpid()) + ", " +
                                 nlohmann::json(BlockerReturnText::cardLabel).dump() + ");\n";
        const std::string lines =
            way == "minimised" ? "c.minimized = true; report(c.minimized);"
            : way == "moved"
                ? "c.frameGeometry = {x: 5, y: 5, width: c.width, height: c.height};\n"
                  "report(c.x === 5 && c.y === 5);"
                : "var id = String(c.internalId);\n"
                  "function gone(w) { if (String(w.internalId) === id) report(true); }\n"
                  "if (plasma6) workspace.windowRemoved.connect(gone);\n"
                  "else workspace.clientRemoved.connect(gone);\n"
                  "c.closeWindow();";
        const auto done = person_.run(card + lines);
        ASSERT_TRUE(done && *done == true) << way << " was not done";
    }

    // Only KWin may talk to the script's object: a report forged by another
    // client of the bus, sent to the app's connection, is refused and
    // changes nothing.
    void expectOthersRefused(DesktopSession& desktop, const BlockerFrontmost& front) override {
        GObjectPtr<GDBusConnection> intruder(connectToBus());
        ASSERT_TRUE(intruder);
        // Asked without waiting: the object answers from this main loop.
        struct Answer {
            bool done = false;
            GVariant* value = nullptr;
            GError* error = nullptr;
        } answer;
        g_dbus_connection_call(
            intruder.get(), g_dbus_connection_get_unique_name(kwin_.bus()),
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

    // Another client of the person's owns the bus name Tovren's KWin
    // blocker had, and offers the script's object there, before blocking
    // starts: the script runs all the same and serves the app's connection
    // alone. Then that connection ends (as when the app crashes) with the
    // script loaded: the script tells the other client nothing, asks it
    // nothing, and unloads itself.
    void expectHelperEndsWithItsPartner() override {
        KwinScriptImpostor impostor(connectToBus());
        ASSERT_TRUE(impostor.ownsTheName()) << "the name was not free for another";
        GObjectPtr<GDBusConnection> partner(connectToBus());
        ASSERT_TRUE(partner);
        auto desktop = std::make_unique<KwinDesktop>(partner.get(), script_,
                                                     std::vector<std::string>{});
        ASSERT_TRUE(desktop->available())
            << "a name taken by another switched the script off: "
            << describeDesktopHelper("the KWin script", desktop->helperState());
        ASSERT_TRUE(runUntil([&] { return !desktop->scriptInterface().empty(); }));
        testkit::TempFolder probeRuntime("tovren-probe-runtime-");
        std::filesystem::permissions(probeRuntime.path(), std::filesystem::perms::owner_all);
        auto served = launchWaylandProbe(socket(), probeRuntime.path());
        const BlockerFrontmost front{"org.tovren.BlockedProbe",
                                     static_cast<std::int32_t>(served->pid())};
        EXPECT_TRUE(runUntil([&] { return desktop->frontmost() == front; }))
            << "the script did not tell the app of the window in front";
        g_dbus_connection_close_sync(partner.get(), nullptr, nullptr);

        // A window comes: the script would tell its partner.
        auto probe = launchWaylandProbe(socket(), probeRuntime.path());
        EXPECT_TRUE(runUntil([&] { return !kwinScriptLoaded(kwin_.bus()); },
                             std::chrono::seconds(90)))
            << "the script stayed loaded after its partner went";
        EXPECT_EQ(impostor.calls, 0) << "the script talked to the owner of the name";
        desktop.reset();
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
        std::ofstream(broken) << "var partner = TOVREN_PARTNER;\n"
                              << "throw new Error('broken on purpose');\n";
        KwinDesktop desktop(kwin_.bus(), broken, std::vector<std::string>{});
        EXPECT_TRUE(runUntil([&] { return desktop.helperState().kind != Kind::starting; },
                             std::chrono::seconds(30)));
        EXPECT_EQ(desktop.helperState().kind, Kind::failed)
            << describeDesktopHelper("the KWin script", desktop.helperState());
        // Told as soon as KWin let it go, not after waiting for its report.
        EXPECT_NE(desktop.helperState().detail.find("KWin stopped it"), std::string::npos)
            << desktop.helperState().detail;
        EXPECT_TRUE(desktop.scriptInterface().empty()) << "a failing script never reports";
    }

    // Dropped, the desktop unloads its script.
    void expectLetGo(std::unique_ptr<DesktopSession> desktop) override {
        desktop.reset();
        EXPECT_FALSE(kwinScriptLoaded(kwin_.bus())) << "the script stayed loaded in KWin";
    }

private:
    // A connection of this process's own to KWin's bus.
    GDBusConnection* connectToBus() const {
        return g_dbus_connection_new_for_address_sync(
            kwin_.busAddress().c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
    }

    HeadlessKwin kwin_;
    std::string version_;
    std::filesystem::path script_;
    KwinPerson person_;
};

}  // namespace

std::unique_ptr<CompositorUnderTest> startKwin(const testkit::DebianRoot* root) {
    return std::make_unique<KwinUnderTest>(root);
}

}  // namespace tovren::hosttest

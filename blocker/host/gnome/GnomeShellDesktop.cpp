#include "blocker/host/gnome/GnomeShellDesktop.h"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <string_view>
#include <utility>

#include "blocker/host/DesktopNotification.h"
#include "blocker/host/gnome/GnomeExtensionState.h"
#include "blocker/host/gnome/GnomeShellExtension.h"
#include "platform/GObjectPtr.h"
#include "support/Log.h"

namespace tovren {

namespace {

// A call of the interface waits at most this long: the shell answers from
// its main loop, and a shell that hangs must not hang the blocker.
constexpr int gnomeDesktopCallTimeoutMs = 3000;
// After a call the shell let time out, whether it answers again is asked
// this soon, and again as long as it does not.
constexpr guint gnomeLookAgainMs = 1000;
constexpr const char* gnomeHelperName = "GNOME Shell's extension";
constexpr const char* gnomeShellName = "org.gnome.Shell";
// The notifications' ids: a later one replaces the earlier one of its kind.
constexpr const char* gnomeNoticeNotRunning = "blocker-gnome-extension";
constexpr const char* gnomeNoticeTurnedOn = "blocker-gnome-extension-on";

class GnomeDesktopObserverToken final : public BlockerWaitToken {
public:
    explicit GnomeDesktopObserverToken(std::function<void()> drop) : drop_(std::move(drop)) {}
    ~GnomeDesktopObserverToken() override { cancel(); }
    void cancel() override {
        if (auto drop = std::exchange(drop_, nullptr)) drop();
    }

private:
    std::function<void()> drop_;
};

// The owner of a name on the bus, or empty.
std::string gnomeNameOwner(GDBusConnection* bus, const char* name) {
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, gnomeDesktopCallTimeoutMs, nullptr, nullptr));
    if (!reply) return {};
    const char* owner = nullptr;
    g_variant_get(reply.get(), "(&s)", &owner);
    return owner ? owner : "";
}

// This process's hold on the application id the extension answers: taken
// by the first desktop that needs it where the application has not taken it
// already (a copy on another port, a test), let go by the last one.
struct GnomeApplicationHold {
    int holders = 0;
    bool taken = false;
    std::string name;
};

GnomeApplicationHold& gnomeApplicationHold() {
    static GnomeApplicationHold hold;
    return hold;
}

void holdGnomeApplication(GDBusConnection* bus, const std::string& name) {
    GnomeApplicationHold& hold = gnomeApplicationHold();
    if (hold.holders++ > 0) return;
    hold.name = name;
    // DBUS_NAME_FLAG_DO_NOT_QUEUE; answers 1 (now ours), 3 (another's), 4
    // (ours already: the application's).
    GError* error = nullptr;
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, gnomeDesktopCallTimeoutMs, nullptr, &error));
    guint32 answer = 0;
    if (reply) g_variant_get(reply.get(), "(u)", &answer);
    hold.taken = answer == 1;
    if (answer != 1 && answer != 4) {
        logLine("blocker: another program holds Tovren's application id " + name +
                " on the session bus" + (error ? std::string(" (") + error->message + ")" : "") +
                "; GNOME Shell's extension answers it, not this copy");
    }
    if (error) g_error_free(error);
}

void releaseGnomeApplication(GDBusConnection* bus) {
    GnomeApplicationHold& hold = gnomeApplicationHold();
    if (--hold.holders > 0 || !hold.taken) return;
    hold.taken = false;
    GVariantPtr(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ReleaseName", g_variant_new("(s)", hold.name.c_str()), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, gnomeDesktopCallTimeoutMs, nullptr, nullptr));
}

// GNOME Shell's settings, where they are installed: the extension's part
// of them is watched for changes from any process.
GObjectPtr<GSettings> gnomeShellSettingsIfInstalled() {
    GSettingsSchemaSource* schemas = g_settings_schema_source_get_default();
    GSettingsSchema* schema =
        schemas ? g_settings_schema_source_lookup(schemas, "org.gnome.shell", TRUE) : nullptr;
    if (!schema) return nullptr;
    g_settings_schema_unref(schema);
    return GObjectPtr<GSettings>(g_settings_new("org.gnome.shell"));
}

// The keys that turn the extension on or off.
constexpr const char* gnomeExtensionKeys[] = {"enabled-extensions", "disabled-extensions",
                                              "disable-user-extensions"};

}  // namespace

struct GnomeShellDesktop::Impl {
    // The extension's shipped source and the shell version its copy is for.
    std::optional<std::filesystem::path> source;
    int major = 45;
    GObjectPtr<GDBusConnection> bus;
    bool holdsApplication = false;
    guint shellWatch = 0;
    guint extensionWatch = 0;
    guint stateSubscription = 0;
    guint activatedSubscription = 0;
    guint windowsSubscription = 0;
    // The shell acts on a change of its settings as soon as it makes it
    // itself, and may say so before the change reaches this process: what
    // the lists say is looked at again when they change here.
    GObjectPtr<GSettings> shellSettings;
    gulong settingsHandler = 0;
    guint settingsLook = 0;
    // GNOME Shell's own connection on the bus; empty while it has none.
    std::string shell;
    // The owner of the extension's bus name: the shell's connection while
    // the extension runs (the shell may take its own name before it
    // answers about its extensions).
    std::string extensionOwner;
    bool answering = false;
    // Why the extension does not run was told to the person.
    bool toldWhy = false;
    // That it was turned back on was told, since it last ran.
    bool toldTurnedOn = false;
    // The state the log told last.
    std::optional<DesktopHelperState> logged;
    std::map<int, std::function<void(BlockerFrontmost)>> observers;
    std::map<int, std::function<void()>> windowObservers;
    int nextObserver = 0;
    guint windowsLook = 0;
    // The running copy lists the windows shown: a copy from before it
    // (running until the next login) does not know the method.
    bool listsWindows = true;
    // Titles of the windows last listed.
    std::map<std::uint32_t, std::string> titles;
    // The look due after a call that timed out.
    guint lookAgain = 0;
    // A call timed out: the shell is taken as not answering until it
    // answers a look asked without waiting. Meanwhile calls return nothing
    // at once, as the one that timed out did, instead of each holding this
    // process's main loop (its window, the card) for the whole time-out.
    bool stalled = false;
    // That look, while it is on its way; cancelled when the desktop goes.
    GObjectPtr<GCancellable> asking;

    GVariantPtr call(const char* method, GVariant* parameters, const char* replyType) {
        if (!bus || !answering || shell.empty() || stalled) {
            if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
            return nullptr;
        }
        GError* error = nullptr;
        GVariantPtr reply(g_dbus_connection_call_sync(
            bus.get(), shell.c_str(), GnomeShellExtension::objectPath,
            GnomeShellExtension::interfaceName, method, parameters, G_VARIANT_TYPE(replyType),
            G_DBUS_CALL_FLAGS_NO_AUTO_START, gnomeDesktopCallTimeoutMs, nullptr, &error));
        if (error && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) &&
            std::string_view(method) == "ShownWindows") {
            // Said once: only the front app is judged until the next login.
            logLine("blocker: the GNOME Shell extension running is older than this copy and does "
                    "not list the windows shown; from the next login it does");
            listsWindows = false;
            g_error_free(error);
            return nullptr;
        }
        if (error) {
            logLine(std::string("blocker: GNOME Shell's extension did not answer ") + method +
                    ": " + error->message);
            // A busy shell: what its answer would have led to (a notice of
            // the app in front judged, a hide) is lost, and the shell tells
            // nothing new of a window that stays in front.
            if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
                stalled = true;
                lookLater();
            }
            g_error_free(error);
        }
        return reply;
    }

    void lookLater() {
        if (lookAgain == 0) lookAgain = g_timeout_add(gnomeLookAgainMs, &Impl::lookAgainNow, this);
    }
    static gboolean lookAgainNow(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->lookAgain = 0;
        if (self->stalled)
            self->askWhetherAnswering();
        else
            self->lookAfresh();
        return G_SOURCE_REMOVE;
    }

    // One call at a time, answered from the shell's main loop as every
    // call is, and not waited for.
    void askWhetherAnswering() {
        if (asking || !bus || !answering || shell.empty()) return;
        asking.reset(g_cancellable_new());
        g_dbus_connection_call(bus.get(), shell.c_str(), GnomeShellExtension::objectPath,
                               GnomeShellExtension::interfaceName, "ActiveWindow", nullptr,
                               G_VARIANT_TYPE("(t)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                               gnomeDesktopCallTimeoutMs, asking.get(), &Impl::answered, this);
    }
    static void answered(GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariantPtr reply(
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
        // Cancelled: the desktop may be gone, and with it what data points to.
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            g_error_free(error);
            return;
        }
        auto* self = static_cast<Impl*>(data);
        self->asking.reset();
        if (error) {
            g_error_free(error);
            self->lookLater();
            return;
        }
        self->stalled = false;
        logLine("blocker: GNOME Shell's extension answers again");
        self->lookAfresh();
    }

    // Another shell, or the extension run anew: asked as usual.
    void forgetStall() {
        stalled = false;
        if (auto probe = std::move(asking)) g_cancellable_cancel(probe.get());
    }

    // The window in front told to the observers, and the windows shown
    // judged anew: what the shell told while it was not asked (off, or not
    // answering) was not acted on.
    void lookAfresh() {
        if (!answering) return;
        if (auto found = broughtForward(); found && !found->app.empty())
            tellObservers(BlockerFrontmost{found->app, found->pid});
        windowsMayHaveChanged();
    }

    struct Front {
        std::uint32_t id = 0;
        std::string app;
        std::int32_t pid = 0;
    };
    std::optional<Front> front(std::uint32_t passOver) {
        auto reply = call("FrontWindow", g_variant_new("(t)", guint64{passOver}), "(tsi)");
        if (!reply) return std::nullopt;
        guint64 id = 0;
        const char* app = nullptr;
        gint32 pid = 0;
        g_variant_get(reply.get(), "(t&si)", &id, &app, &pid);
        if (id == 0) return std::nullopt;
        return Front{static_cast<std::uint32_t>(id), app, pid};
    }

    // The window a person brought forward, as the extension tells it when
    // it runs: the focused one, also right below a window kept above (the
    // card); else the front one.
    std::optional<Front> broughtForward() {
        auto top = front(0);
        const auto focused = active();
        if (!top || !focused || top->id == *focused) return top;
        if (auto below = front(top->id); below && below->id == *focused) return below;
        return top;
    }

    // The focused window.
    std::optional<std::uint32_t> active() {
        auto reply = call("ActiveWindow", nullptr, "(t)");
        if (!reply) return std::nullopt;
        guint64 id = 0;
        g_variant_get(reply.get(), "(t)", &id);
        if (id == 0) return std::nullopt;
        return static_cast<std::uint32_t>(id);
    }

    DesktopHelperState state() const {
        return gnomeExtensionState(readGnomeExtensionFacts(bus.get(), GnomeShellExtension::uuid));
    }

    // News of the windows shown, told once for what comes together; at the
    // timers' priority, not an idle's: while the shell is slow to answer, a
    // timer whose calls take longer than its period (the card's hold) is
    // due again at once, and would hold the news back until the shell is
    // quick again.
    void windowsMayHaveChanged() {
        if (!windowsLook && !windowObservers.empty())
            windowsLook =
                g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::tellWindowObservers, this, nullptr);
    }
    static gboolean tellWindowObservers(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->windowsLook = 0;
        // An observer may drop itself (or the others) while being told.
        auto current = self->windowObservers;
        for (auto& [key, observer] : current) {
            if (self->windowObservers.contains(key)) observer();
        }
        return G_SOURCE_REMOVE;
    }

    void tellObservers(const BlockerFrontmost& front) {
        // An observer may drop itself (or the others) while being told.
        auto current = observers;
        for (auto& [key, observer] : current) {
            if (observers.contains(key)) observer(front);
        }
    }

    // Looks at the extension's state again: takes up a running one at once
    // (the app in front is told to the observers), turns one the person
    // switched off back on and tells them so, and tells them once why it
    // does not run otherwise.
    void settle() {
        DesktopHelperState now =
            shell.empty()              ? DesktopHelperState{DesktopHelperState::Kind::unreachable,
                                                            "GNOME Shell is not on the session bus"}
            : extensionOwner == shell ? DesktopHelperState{DesktopHelperState::Kind::running, {}}
                                      : state();
        // Removed from disk meanwhile (`gnome-extensions uninstall`): the
        // shell loads an extension only at login, so it is put back for the
        // next one.
        if (now.kind == DesktopHelperState::Kind::notInstalled && source &&
            GnomeShellExtension::install(*source, GnomeShellExtension::installFolder(), major)) {
            logLine("blocker: put GNOME Shell's extension back in place; GNOME Shell runs it from "
                    "the next login");
            now = state();
        }
        if (now != logged) logLine("blocker: " + describeDesktopHelper(gnomeHelperName, now));
        logged = now;
        if (now.running()) {
            toldTurnedOn = false;
            if (answering) return;
            answering = true;
            // Not asked while it was off: one that let a call time out
            // before is asked again whether it answers.
            if (stalled) lookLater();
            // What came forward or was shown while it was off is told now:
            // it told nothing meanwhile.
            lookAfresh();
            return;
        }
        answering = false;
        if (now.kind == DesktopHelperState::Kind::disabled) {
            if (GnomeShellExtension::turnBackOn() == GnomeShellExtension::TurnedOn::turnedOn) {
                logLine("blocker: turned GNOME Shell's extension back on");
                // Turning it off can take more than one change of the
                // settings: the person is told once until it runs again.
                if (!std::exchange(toldTurnedOn, true))
                    sendDesktopNotification(gnomeNoticeTurnedOn, "Blocking stays on",
                                            "Tovren's GNOME Shell extension was turned off. Tovren "
                                            "turned it back on: blocking needs it until it ends.");
                return;
            }
        } else if (now.kind != DesktopHelperState::Kind::unreachable) {
            // Enabled, so that it runs from the next login on.
            GnomeShellExtension::enable();
        }
        const auto advice = gnomeExtensionAdvice(now);
        if (!advice || toldWhy) return;
        toldWhy = true;
        sendDesktopNotification(gnomeNoticeNotRunning, "Tovren cannot hide apps",
                                advice->reason + " " + advice->remedy +
                                    " Until then, blocked apps and sites stay usable.");
    }

    static void shellAppeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (self->shell == owner) return;
        self->shell = owner;
        self->answering = false;
        self->forgetStall();
        self->settle();
    }
    static void shellVanished(GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (self->shell.empty()) return;
        self->shell.clear();
        self->answering = false;
        self->forgetStall();
        self->settle();
    }
    static void extensionAppeared(GDBusConnection*, const gchar*, const gchar* owner,
                                  gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->extensionOwner = owner;
        // Another run of the extension: the copy in place now.
        self->listsWindows = true;
        self->forgetStall();
        if (owner == self->shell) self->settle();
    }
    static void extensionVanished(GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (self->extensionOwner.empty()) return;
        self->extensionOwner.clear();
        self->forgetStall();
        self->settle();
    }
    static void stateChanged(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                             const gchar*, GVariant*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (!sender || self->shell != sender) return;
        self->settle();
    }
    // Also told of this process's own writes, from within settle(): looked
    // at once the change is done, and once for changes that come together.
    static void settingsChanged(GSettings*, const gchar* key, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (!key || self->settingsLook ||
            std::none_of(std::begin(gnomeExtensionKeys), std::end(gnomeExtensionKeys),
                         [key](const char* k) { return std::string_view(key) == k; }))
            return;
        self->settingsLook = g_idle_add(&Impl::settleOnSettings, self);
    }
    static gboolean settleOnSettings(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->settingsLook = 0;
        self->settle();
        return G_SOURCE_REMOVE;
    }
    static void activatedSignal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                                const gchar*, GVariant* parameters, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Only GNOME Shell tells what is in front.
        if (!sender || self->shell != sender || !self->answering) return;
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(tsi)"))) return;
        guint64 id = 0;
        const char* app = nullptr;
        gint32 pid = 0;
        g_variant_get(parameters, "(t&si)", &id, &app, &pid);
        if (!app || !*app) return;
        self->tellObservers(BlockerFrontmost{app, pid});
    }
    static void windowsSignal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                              const gchar*, GVariant*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (!sender || self->shell != sender || !self->answering) return;
        self->windowsMayHaveChanged();
    }
};

GnomeShellDesktop::GnomeShellDesktop(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->source = options.extensionSource;
    if (options.extensionSource) {
        impl_->major =
            options.shellMajor.value_or(GnomeShellExtension::installedShellMajor().value_or(45));
        if (!GnomeShellExtension::install(*options.extensionSource,
                                          GnomeShellExtension::installFolder(), impl_->major))
            logLine("blocker: GNOME Shell's extension could not be put in place");
    } else {
        logLine("blocker: this copy ships no GNOME Shell extension; apps are hidden only where "
                "one is installed already");
    }
    impl_->bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!impl_->bus) {
        logLine("blocker: no session bus; GNOME Shell's extension cannot be reached");
        return;
    }
    if (auto application =
            GnomeShellExtension::servedApplication(GnomeShellExtension::installFolder())) {
        holdGnomeApplication(impl_->bus.get(), *application);
        impl_->holdsApplication = true;
    }
    impl_->stateSubscription = g_dbus_connection_signal_subscribe(
        impl_->bus.get(), gnomeShellName, "org.gnome.Shell.Extensions", "ExtensionStateChanged",
        "/org/gnome/Shell", GnomeShellExtension::uuid, G_DBUS_SIGNAL_FLAGS_NONE,
        &Impl::stateChanged, impl_.get(), nullptr);
    impl_->activatedSubscription = g_dbus_connection_signal_subscribe(
        impl_->bus.get(), gnomeShellName, GnomeShellExtension::interfaceName, "Activated",
        GnomeShellExtension::objectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        &Impl::activatedSignal, impl_.get(), nullptr);
    impl_->windowsSubscription = g_dbus_connection_signal_subscribe(
        impl_->bus.get(), gnomeShellName, GnomeShellExtension::interfaceName, "WindowsChanged",
        GnomeShellExtension::objectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Impl::windowsSignal,
        impl_.get(), nullptr);
    if ((impl_->shellSettings = gnomeShellSettingsIfInstalled())) {
        impl_->settingsHandler = g_signal_connect(impl_->shellSettings.get(), "changed",
                                                  G_CALLBACK(&Impl::settingsChanged), impl_.get());
        // Settings tell of changes only to keys read since.
        GSettingsSchema* schema = nullptr;
        g_object_get(impl_->shellSettings.get(), "settings-schema", &schema, nullptr);
        for (const char* key : gnomeExtensionKeys) {
            if (schema && g_settings_schema_has_key(schema, key))
                GVariantPtr(g_settings_get_value(impl_->shellSettings.get(), key));
        }
        if (schema) g_settings_schema_unref(schema);
    }
    impl_->shell = gnomeNameOwner(impl_->bus.get(), gnomeShellName);
    impl_->extensionOwner = gnomeNameOwner(impl_->bus.get(), GnomeShellExtension::busName);
    impl_->settle();
    impl_->shellWatch = g_bus_watch_name_on_connection(
        impl_->bus.get(), gnomeShellName, G_BUS_NAME_WATCHER_FLAGS_NONE, &Impl::shellAppeared,
        &Impl::shellVanished, impl_.get(), nullptr);
    impl_->extensionWatch = g_bus_watch_name_on_connection(
        impl_->bus.get(), GnomeShellExtension::busName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        &Impl::extensionAppeared, &Impl::extensionVanished, impl_.get(), nullptr);
}

GnomeShellDesktop::~GnomeShellDesktop() {
    if (!impl_->bus) return;
    for (guint watch : {impl_->shellWatch, impl_->extensionWatch})
        if (watch) g_bus_unwatch_name(watch);
    for (guint subscription :
         {impl_->stateSubscription, impl_->activatedSubscription, impl_->windowsSubscription})
        if (subscription) g_dbus_connection_signal_unsubscribe(impl_->bus.get(), subscription);
    if (impl_->settingsHandler)
        g_signal_handler_disconnect(impl_->shellSettings.get(), impl_->settingsHandler);
    if (impl_->settingsLook) g_source_remove(impl_->settingsLook);
    if (impl_->windowsLook) g_source_remove(impl_->windowsLook);
    if (impl_->lookAgain) g_source_remove(impl_->lookAgain);
    if (impl_->asking) g_cancellable_cancel(impl_->asking.get());
    if (impl_->holdsApplication) releaseGnomeApplication(impl_->bus.get());
}

std::string GnomeShellDesktop::name() const { return "gnome-shell"; }

DesktopAbilities GnomeShellDesktop::abilities() {
    if (!impl_->answering) return {};
    return {.seesFrontApp = true, .hidesApps = true, .knowsWindowFrames = true,
            .placesCardOverWindows = true};
}

bool GnomeShellDesktop::needsLogOut() const { return !impl_->answering; }

DesktopHelperState GnomeShellDesktop::helperState() const {
    if (impl_->answering) return {DesktopHelperState::Kind::running, {}};
    return impl_->state();
}

std::optional<BlockerFrontmost> GnomeShellDesktop::frontmost(std::uint32_t passOver) {
    auto front = impl_->front(passOver);
    if (!front || front->app.empty()) return std::nullopt;
    return BlockerFrontmost{front->app, front->pid};
}

std::optional<std::uint32_t> GnomeShellDesktop::frontWindow(std::uint32_t passOver) {
    auto front = impl_->front(passOver);
    if (!front) return std::nullopt;
    return front->id;
}

bool GnomeShellDesktop::hide(const std::string& appID) {
    if (appID.empty()) return false;
    auto reply = impl_->call("Minimize", g_variant_new("(s)", appID.c_str()), "(b)");
    gboolean any = FALSE;
    if (reply) g_variant_get(reply.get(), "(b)", &any);
    return any;
}

bool GnomeShellDesktop::activate(const std::string& appID) {
    if (appID.empty()) return false;
    auto reply = impl_->call("Activate", g_variant_new("(s)", appID.c_str()), "(b)");
    gboolean found = FALSE;
    if (reply) g_variant_get(reply.get(), "(b)", &found);
    return found;
}

std::vector<BlockerReturnPlacement::Window> GnomeShellDesktop::windowsOf(std::int32_t pid) {
    std::vector<BlockerReturnPlacement::Window> result;
    if (pid <= 0) return result;
    auto reply = impl_->call("WindowsOf", g_variant_new("(i)", pid), "(a(tsbbiiii))");
    if (!reply) return result;
    GVariantIter* iter = nullptr;
    g_variant_get(reply.get(), "(a(tsbbiiii))", &iter);
    guint64 id = 0;
    const char* title = nullptr;
    gboolean ordinary = FALSE, minimized = FALSE;
    gint32 x = 0, y = 0, width = 0, height = 0;
    while (g_variant_iter_next(iter, "(t&sbbiiii)", &id, &title, &ordinary, &minimized, &x, &y,
                               &width, &height)) {
        BlockerReturnPlacement::Window w;
        w.id = static_cast<std::uint32_t>(id);
        w.pid = pid;
        w.ordinary = ordinary;
        w.minimized = minimized;
        w.bounds = BrowserBounds{static_cast<double>(x), static_cast<double>(y),
                                 static_cast<double>(width), static_cast<double>(height)};
        impl_->titles[w.id] = title ? title : "";
        result.push_back(w);
    }
    g_variant_iter_free(iter);
    return result;
}

std::vector<BlockerReturnPlacement::Window> GnomeShellDesktop::windows() {
    std::vector<BlockerReturnPlacement::Window> result;
    if (auto front = impl_->front(0); front && front->pid != getpid())
        result = windowsOf(front->pid);
    auto own = windowsOf(getpid());
    result.insert(result.end(), own.begin(), own.end());
    return result;
}

std::string GnomeShellDesktop::titleOf(std::uint32_t window) {
    auto found = impl_->titles.find(window);
    return found == impl_->titles.end() ? std::string() : found->second;
}

std::optional<std::vector<BlockerWindow>> GnomeShellDesktop::shownWindows() {
    if (!impl_->listsWindows) return std::nullopt;
    auto reply = impl_->call("ShownWindows", nullptr, "(a(tsist))");
    if (!reply) return std::nullopt;
    std::vector<BlockerWindow> result;
    GVariantIter* iter = nullptr;
    g_variant_get(reply.get(), "(a(tsist))", &iter);
    guint64 id = 0, shownCount = 0;
    const char* app = nullptr;
    const char* title = nullptr;
    gint32 pid = 0;
    while (g_variant_iter_next(iter, "(t&si&st)", &id, &app, &pid, &title, &shownCount)) {
        BlockerWindow w;
        w.id = static_cast<std::uint32_t>(id);
        w.pid = pid;
        w.appID = app ? app : "";
        w.title = title ? title : "";
        w.shownCount = shownCount;
        impl_->titles[w.id] = w.title;
        result.push_back(std::move(w));
    }
    g_variant_iter_free(iter);
    return result;
}

std::unique_ptr<BlockerWaitToken> GnomeShellDesktop::observeWindows(std::function<void()> changed) {
    if (!impl_->bus) return nullptr;
    const int key = impl_->nextObserver++;
    impl_->windowObservers.emplace(key, std::move(changed));
    Impl* impl = impl_.get();
    return std::make_unique<GnomeDesktopObserverToken>(
        [impl, key] { impl->windowObservers.erase(key); });
}

bool GnomeShellDesktop::minimizeWindow(std::uint32_t window) {
    if (window == 0) return false;
    auto reply = impl_->call("MinimizeWindow", g_variant_new("(t)", guint64{window}), "(b)");
    gboolean minimized = FALSE;
    if (reply) g_variant_get(reply.get(), "(b)", &minimized);
    return minimized;
}

std::optional<std::uint32_t> GnomeShellDesktop::activeWindow() { return impl_->active(); }

std::unique_ptr<BlockerWaitToken> GnomeShellDesktop::observeActivation(
    std::function<void(BlockerFrontmost)> activated) {
    const int key = impl_->nextObserver++;
    impl_->observers.emplace(key, std::move(activated));
    Impl* impl = impl_.get();
    return std::make_unique<GnomeDesktopObserverToken>([impl, key] { impl->observers.erase(key); });
}

bool GnomeShellDesktop::placeOwnWindow(std::uint32_t window, BrowserBounds frame) {
    if (window == 0) return false;
    auto reply = impl_->call(
        "PlaceOwnWindow",
        g_variant_new("(tiiii)", guint64{window}, static_cast<gint32>(frame.x),
                      static_cast<gint32>(frame.y), static_cast<gint32>(frame.width),
                      static_cast<gint32>(frame.height)),
        "(b)");
    gboolean placed = FALSE;
    if (reply) g_variant_get(reply.get(), "(b)", &placed);
    return placed;
}

}  // namespace tovren

#include "blocker/host/gnome/GnomeShellDesktop.h"

#include <gio/gio.h>
#include <unistd.h>

#include <map>
#include <utility>

#include "blocker/host/gnome/GnomeExtensionState.h"
#include "blocker/host/gnome/GnomeShellExtension.h"
#include "platform/GObjectPtr.h"
#include "support/Log.h"

namespace tovren {

namespace {

// A call of the interface waits at most this long: the shell answers from
// its main loop, and a shell that hangs must not hang the blocker.
constexpr int gnomeDesktopCallTimeoutMs = 3000;
constexpr const char* gnomeHelperName = "GNOME Shell's extension";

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

}  // namespace

struct GnomeShellDesktop::Impl {
    GObjectPtr<GDBusConnection> bus;
    guint watch = 0;
    guint subscription = 0;
    bool answering = false;
    std::map<int, std::function<void(BlockerFrontmost)>> observers;
    int nextObserver = 0;
    // Titles of the windows last listed.
    std::map<std::uint32_t, std::string> titles;

    GVariantPtr call(const char* method, GVariant* parameters, const char* replyType) {
        if (!bus || !answering) {
            if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
            return nullptr;
        }
        GError* error = nullptr;
        GVariantPtr reply(g_dbus_connection_call_sync(
            bus.get(), GnomeShellExtension::busName, GnomeShellExtension::objectPath,
            GnomeShellExtension::interfaceName, method, parameters,
            G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NO_AUTO_START,
            gnomeDesktopCallTimeoutMs, nullptr, &error));
        if (error) {
            logLine(std::string("blocker: GNOME Shell's extension did not answer ") + method +
                    ": " + error->message);
            g_error_free(error);
        }
        return reply;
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

    static void appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (!self->answering) logLine("blocker: GNOME Shell's extension answers");
        self->answering = true;
    }
    static void vanished(GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (self->answering)
            logLine("blocker: GNOME Shell's extension left the bus; apps are not hidden");
        self->answering = false;
    }
    static void activatedSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar*, GVariant* parameters, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(tsi)"))) return;
        guint64 id = 0;
        const char* app = nullptr;
        gint32 pid = 0;
        g_variant_get(parameters, "(t&si)", &id, &app, &pid);
        if (!app || !*app) return;
        const BlockerFrontmost front{app, pid};
        // An observer may drop itself (or the others) while being told.
        auto current = self->observers;
        for (auto& [key, observer] : current) {
            if (self->observers.contains(key)) observer(front);
        }
    }
};

GnomeShellDesktop::GnomeShellDesktop(Options options) : impl_(std::make_unique<Impl>()) {
    if (options.extensionSource) {
        const int major =
            options.shellMajor.value_or(GnomeShellExtension::installedShellMajor().value_or(45));
        const bool installed = GnomeShellExtension::install(
            *options.extensionSource, GnomeShellExtension::installFolder(), major);
        const bool enabled = installed && GnomeShellExtension::enable();
        if (!enabled) logLine("blocker: GNOME Shell's extension could not be installed and enabled");
    } else {
        logLine("blocker: this copy ships no GNOME Shell extension; apps are hidden only where "
                "one is installed already");
    }
    impl_->bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!impl_->bus) {
        logLine("blocker: no session bus; GNOME Shell's extension cannot be reached");
        return;
    }
    GVariantPtr owned(g_dbus_connection_call_sync(
        impl_->bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", GnomeShellExtension::busName), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, gnomeDesktopCallTimeoutMs, nullptr, nullptr));
    gboolean has = FALSE;
    if (owned) g_variant_get(owned.get(), "(b)", &has);
    impl_->answering = has;
    if (!has) logLine("blocker: " + describeDesktopHelper(gnomeHelperName, helperState()));
    impl_->watch = g_bus_watch_name_on_connection(
        impl_->bus.get(), GnomeShellExtension::busName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        &Impl::appeared, &Impl::vanished, impl_.get(), nullptr);
    impl_->subscription = g_dbus_connection_signal_subscribe(
        impl_->bus.get(), GnomeShellExtension::busName, GnomeShellExtension::interfaceName,
        "Activated", GnomeShellExtension::objectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        &Impl::activatedSignal, impl_.get(), nullptr);
}

GnomeShellDesktop::~GnomeShellDesktop() {
    if (impl_->watch) g_bus_unwatch_name(impl_->watch);
    if (impl_->subscription) g_dbus_connection_signal_unsubscribe(impl_->bus.get(), impl_->subscription);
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
    return gnomeExtensionState(readGnomeExtensionFacts(impl_->bus.get(), GnomeShellExtension::uuid));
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

std::optional<std::uint32_t> GnomeShellDesktop::activeWindow() {
    auto reply = impl_->call("ActiveWindow", nullptr, "(t)");
    if (!reply) return std::nullopt;
    guint64 id = 0;
    g_variant_get(reply.get(), "(t)", &id);
    if (id == 0) return std::nullopt;
    return static_cast<std::uint32_t>(id);
}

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

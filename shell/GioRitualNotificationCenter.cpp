#include "shell/GioRitualNotificationCenter.h"
#include "platform/GObjectPtr.h"

#include <gio/gio.h>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace tovren {
namespace {

// The services that show notifications sent by GApplication.
constexpr std::array<const char*, 3> kServices = {
    "org.freedesktop.Notifications", "org.gtk.Notifications", "org.freedesktop.portal.Desktop"};

struct Lookup {
    std::function<void(std::string)> answer;
    GObjectPtr<GDBusConnection> bus;
    std::size_t next = 0;

    // Asks the bus about each service in turn; the first one present grants.
    // When none runs, a service the bus can start on demand grants too.
    static void ask(std::unique_ptr<Lookup> lookup) {
        if (!lookup->bus) {
            lookup->answer("denied");
            return;
        }
        if (lookup->next >= kServices.size()) {
            GDBusConnection* bus = lookup->bus.get();
            g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "ListActivatableNames", nullptr,
                                   G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
                                   activatableAnswered, lookup.release());
            return;
        }
        const char* name = kServices[lookup->next++];
        GDBusConnection* bus = lookup->bus.get();
        g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                               G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
                               answered, lookup.release());
    }

    static void answered(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Lookup> lookup(static_cast<Lookup*>(data));
        const GVariantPtr reply(
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
        gboolean owned = FALSE;
        if (reply) g_variant_get(reply.get(), "(b)", &owned);
        if (owned) {
            lookup->answer("granted");
            return;
        }
        ask(std::move(lookup));
    }

    static void activatableAnswered(GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<Lookup> lookup(static_cast<Lookup*>(data));
        const GVariantPtr reply(
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
        bool activatable = false;
        if (reply) {
            GVariantIter* names = nullptr;
            g_variant_get(reply.get(), "(as)", &names);
            const char* name = nullptr;
            while (g_variant_iter_loop(names, "&s", &name)) {
                for (const char* service : kServices) {
                    if (std::string_view(name) == service) activatable = true;
                }
            }
            g_variant_iter_free(names);
        }
        lookup->answer(activatable ? "granted" : "denied");
    }

    static void busReady(GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Lookup> lookup(static_cast<Lookup*>(data));
        lookup->bus.reset(g_bus_get_finish(result, nullptr));
        ask(std::move(lookup));
    }
};

// Shows notifications through the freedesktop notification service itself,
// so that each asks for the desktop's sound for a new message; where no such
// service answers, GTK's notification service shows it instead (without the
// sound). Both name the one desktop identity, never the port.
class GioRitualNotificationCenter final
    : public RitualNotificationCenter,
      public std::enable_shared_from_this<GioRitualNotificationCenter> {
public:
    GioRitualNotificationCenter(GApplication* application, GDBusConnection* bus)
        : bus_(bus ? retained(bus) : nullptr) {
        g_weak_ref_init(&application_, application);
    }
    ~GioRitualNotificationCenter() override {
        if (bus_ && subscription_) g_dbus_connection_signal_unsubscribe(bus_.get(), subscription_);
        g_weak_ref_clear(&application_);
    }

    void permission(std::function<void(std::string)> answer) override {
        auto lookup = std::make_unique<Lookup>();
        lookup->answer = std::move(answer);
        if (bus_) {
            lookup->bus = retained(bus_.get());
            Lookup::ask(std::move(lookup));
            return;
        }
        g_bus_get(G_BUS_TYPE_SESSION, nullptr, Lookup::busReady, lookup.release());
    }

    // There is nothing to ask the user: the answer is the permission as it is.
    void requestPermission(std::function<void(std::string)> answer) override {
        permission(std::move(answer));
    }

    void add(const Request& request) override {
        GDBusConnection* bus = connection();
        if (!bus) return sendThroughApplication(request);
        watchClicks(bus);
        const auto shown = shown_.find(request.identifier);
        const guint32 replaces = shown == shown_.end() ? 0 : shown->second;
        // The desktop entry is the program's, the same on every port (the
        // application id carries the port where it is not the usual one).
        const char* desktopEntry = g_get_prgname();

        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&actions, "s", "default");
        g_variant_builder_add(&actions, "s", "Open");
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&hints, "{sv}", "sound-name",
                              g_variant_new_string(notificationSound));
        if (desktopEntry) {
            g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                                  g_variant_new_string(desktopEntry));
        }
        auto* pending = new Pending{weak_from_this(), request};
        g_dbus_connection_call(
            bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
            "org.freedesktop.Notifications", "Notify",
            g_variant_new("(susssasa{sv}i)", "Tovren", replaces, "", request.title.c_str(),
                          request.body.c_str(), &actions, &hints, -1),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, notified, pending);
    }

private:
    struct Pending {
        std::weak_ptr<GioRitualNotificationCenter> center;
        Request request;
    };

    GDBusConnection* connection() {
        if (!bus_) bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
        return bus_.get();
    }

    static void notified(GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        const GVariantPtr reply(
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
        const auto self = pending->center.lock();
        if (!self) return;
        if (!reply) return self->sendThroughApplication(pending->request);
        guint32 id = 0;
        g_variant_get(reply.get(), "(u)", &id);
        // A new one of the same ritual replaces the old one.
        for (auto it = self->routes_.begin(); it != self->routes_.end();) {
            it = it->second == pending->request.route ? self->routes_.erase(it) : std::next(it);
        }
        self->shown_[pending->request.identifier] = id;
        self->routes_[id] = pending->request.route;
    }

    void watchClicks(GDBusConnection* bus) {
        if (subscription_) return;
        subscription_ = g_dbus_connection_signal_subscribe(
            bus, "org.freedesktop.Notifications", "org.freedesktop.Notifications", "ActionInvoked",
            "/org/freedesktop/Notifications", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, actionInvoked,
            this, nullptr);
    }

    static void actionInvoked(GDBusConnection*, const char*, const char*, const char*, const char*,
                              GVariant* parameters, gpointer data) {
        auto* self = static_cast<GioRitualNotificationCenter*>(data);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
        guint32 id = 0;
        const char* key = nullptr;
        g_variant_get(parameters, "(u&s)", &id, &key);
        const auto route = self->routes_.find(id);
        if (route == self->routes_.end() || std::string_view(key) != "default") return;
        const GObjectPtr<GApplication> application(
            static_cast<GApplication*>(g_weak_ref_get(&self->application_)));
        if (!application) return;
        if (GAction* action =
                g_action_map_lookup_action(G_ACTION_MAP(application.get()), ritualOpenAction)) {
            g_action_activate(action, g_variant_new_string(route->second.c_str()));
        }
    }

    // GTK's notification service, under the one desktop identity: a
    // GNotification sent through the application would name its bus id,
    // which carries the port on every port but the usual one. A click
    // activates "app.open-ritual" on the copy registered under that identity.
    void sendThroughApplication(const Request& request) {
        GDBusConnection* bus = connection();
        const char* identity = g_get_prgname();
        if (!bus || !identity) return;
        GVariantBuilder notification;
        g_variant_builder_init(&notification, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&notification, "{sv}", "title",
                              g_variant_new_string(request.title.c_str()));
        g_variant_builder_add(&notification, "{sv}", "body",
                              g_variant_new_string(request.body.c_str()));
        g_variant_builder_add(
            &notification, "{sv}", "default-action",
            g_variant_new_string((std::string("app.") + ritualOpenAction).c_str()));
        g_variant_builder_add(&notification, "{sv}", "default-action-target",
                              g_variant_new_string(request.route.c_str()));
        g_dbus_connection_call(
            bus, "org.gtk.Notifications", "/org/gtk/Notifications", "org.gtk.Notifications",
            "AddNotification",
            g_variant_new("(ssa{sv})", identity, request.identifier.c_str(), &notification),
            nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr, nullptr);
    }

    GObjectPtr<GDBusConnection> bus_;
    GWeakRef application_;
    guint subscription_ = 0;
    std::map<std::string, guint32> shown_;   // identifier -> the service's id
    std::map<guint32, std::string> routes_;  // the service's id -> route
};

}  // namespace

std::shared_ptr<RitualNotificationCenter> makeGioRitualNotificationCenter(GApplication* application,
                                                                          GDBusConnection* bus) {
    return std::make_shared<GioRitualNotificationCenter>(application, bus);
}

}  // namespace tovren

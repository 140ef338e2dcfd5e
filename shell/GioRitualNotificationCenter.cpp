/*
 * Answers whether the session can show notifications, and sends ritual notifications over D-Bus. A
 * permission query is a chain of asynchronous bus calls, and its state travels with whichever call
 * is in flight. Sending fills two maps, one from a request's identifier to the service's id and
 * one from that id to the route; the click handler reads the second to activate the application's
 * action. The click signal is subscribed before a notification goes out, and the destructor ends
 * that subscription because it carries a raw pointer to the object.
 */
#include "shell/GioRitualNotificationCenter.h"
#include "platform/DesktopNotifications.h"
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

// The state of one permission query. Each asynchronous call takes it over through release(), and
// the callback wraps it in a unique_ptr again, so it has one owner at a time and is freed once the
// answer is given.
struct Lookup {
    std::function<void(std::string)> answer;
    GObjectPtr<GDBusConnection> bus;
    std::size_t next = 0;

    // Asks the bus about each service in turn; the first one present grants.
    // When none runs, a service the bus can start on demand grants too.
    static void ask(std::unique_ptr<Lookup> lookup) {
        // Also the end of a failed connection: busReady leaves the bus null and comes here.
        if (!lookup->bus) {
            lookup->answer("denied");
            return;
        }
        // The index runs over 0, 1 and 2; at 3 no service was found running, and the list of
        // startable names decides.
        if (lookup->next >= kServices.size()) {
            // Fetched before the call: release() empties the unique_ptr, and the order in which
            // arguments are evaluated is not fixed.
            GDBusConnection* bus = lookup->bus.get();
            g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "ListActivatableNames", nullptr,
                                   G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
                                   activatableAnswered, lookup.release());
            return;
        }
        // The index moves on before the call, so the callback only has to ask again to reach the
        // next service.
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
        // A failed call, or one that exceeds the 2000 ms limit, leaves this FALSE and counts as a
        // service that is not running.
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
            // The names are borrowed from the reply, so they are not freed here, and the reply has
            // to outlive the loop.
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
// sound). Both name the one desktop identity, never the port
// (DesktopNotifications).
class GioRitualNotificationCenter final
    : public RitualNotificationCenter,
      public std::enable_shared_from_this<GioRitualNotificationCenter> {
public:
    GioRitualNotificationCenter(GApplication* application, GDBusConnection* bus)
        : bus_(bus ? retained(bus) : nullptr) {
        // Held weakly, so a notification center does not keep the application alive.
        g_weak_ref_init(&application_, application);
    }
    ~GioRitualNotificationCenter() override {
        // The signal's callback data is this object itself, so the subscription must end before
        // the object does.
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
        // No bus was given: busReady stores the session bus in the lookup and then enters the same
        // chain of questions.
        g_bus_get(G_BUS_TYPE_SESSION, nullptr, Lookup::busReady, lookup.release());
    }

    // There is nothing to ask the user: the answer is the permission as it is.
    void requestPermission(std::function<void(std::string)> answer) override {
        permission(std::move(answer));
    }

    void add(const Request& request) override {
        GDBusConnection* bus = connection();
        if (!bus) return;
        watchClicks(bus);
        const auto shown = shown_.find(request.identifier);
        // 0 stands for no earlier notification. If this identifier was shown before under id 7,
        // then 7 is passed and the new notification takes its place.
        const guint32 replaces = shown == shown_.end() ? 0 : shown->second;
        // The answer can come after this object is gone, so the callback holds it weakly and keeps
        // its own copy of the request.
        DesktopNotifications::notify(
            bus, noticeOf(request), replaces,
            [center = weak_from_this(), request](GDBusConnection* bus,
                                                 const DesktopNotifications::Answer& answer) {
                const auto self = center.lock();
                if (!self) return;
                const std::optional<std::uint32_t> id = answer.number;
                // GTK's service, where no freedesktop one is there. A click
                // activates "app.open-ritual" on the copy registered under
                // the desktop identity.
                if (!id) {
                    if (!answer.late)
                        DesktopNotifications::addThroughGtk(bus, request.identifier,
                                                            noticeOf(request));
                    // Neither map changes on this path: there is no service id to file the route
                    // under.
                    return;
                }
                // A new one of the same ritual replaces the old one.
                for (auto it = self->routes_.begin(); it != self->routes_.end();) {
                    // erase returns the following iterator, which keeps the loop valid. With
                    // routes 4 -> a and 5 -> b, a new id 9 for route a leaves 5 -> b and 9 -> a,
                    // so a click reported for 4 no longer finds a route.
                    it = it->second == request.route ? self->routes_.erase(it) : std::next(it);
                }
                self->shown_[request.identifier] = *id;
                self->routes_[*id] = request.route;
            });
    }

private:
    static DesktopNotifications::Notice noticeOf(const Request& request) {
        DesktopNotifications::Notice notice;
        notice.title = request.title;
        notice.body = request.body;
        notice.sound = notificationSound;
        notice.clickAction = std::string("app.") + ritualOpenAction;
        notice.clickTarget = request.route;
        return notice;
    }

    GDBusConnection* connection() {
        // Blocks until the session bus answers, but only while no connection is held; after a
        // failure the next add tries again.
        if (!bus_) bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
        return bus_.get();
    }

    void watchClicks(GDBusConnection* bus) {
        // One subscription serves all notifications of this object. GLib does not give out 0 as a
        // subscription id, so 0 can mean none yet.
        if (subscription_) return;
        subscription_ = g_dbus_connection_signal_subscribe(
            bus, "org.freedesktop.Notifications", "org.freedesktop.Notifications", "ActionInvoked",
            "/org/freedesktop/Notifications", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, actionInvoked,
            this, nullptr);
    }

    static void actionInvoked(GDBusConnection*, const char*, const char*, const char*, const char*,
                              GVariant* parameters, gpointer data) {
        auto* self = static_cast<GioRitualNotificationCenter*>(data);
        // g_variant_get requires a matching type, so a signal with other contents is dropped
        // before it is unpacked.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
        guint32 id = 0;
        const char* key = nullptr;
        g_variant_get(parameters, "(u&s)", &id, &key);
        const auto route = self->routes_.find(id);
        // The signal may concern another application's notification, whose id is not in the map.
        // The key "default" is the click on the notification itself.
        if (route == self->routes_.end() || std::string_view(key) != "default") return;
        // Gives a strong reference for the length of this click, or null once the application is
        // gone.
        const GObjectPtr<GApplication> application(
            static_cast<GApplication*>(g_weak_ref_get(&self->application_)));
        if (!application) return;
        if (GAction* action =
                g_action_map_lookup_action(G_ACTION_MAP(application.get()), ritualOpenAction)) {
            // The new string variant is floating and the activation takes it over, so it needs no
            // release here.
            g_action_activate(action, g_variant_new_string(route->second.c_str()));
        }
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
    // Shared ownership is required: add() relies on weak_from_this(), which is empty for an object
    // that no shared_ptr owns, and the answers would then be dropped.
    return std::make_shared<GioRitualNotificationCenter>(application, bus);
}

}  // namespace tovren

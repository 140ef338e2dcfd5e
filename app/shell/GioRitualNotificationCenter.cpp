/*
 * Sends notifications through GApplication and answers whether the desktop can show them. The
 * permission is worked out by a chain of asynchronous bus calls: first whether one of the known
 * services is running, then whether one can be started. A heap-allocated lookup carries the
 * callback and the position through the chain, and each step hands it to the next. The application
 * is held weakly, so sending does nothing once it is gone.
 */
#include "app/shell/GioRitualNotificationCenter.h"
#include "platform/GObjectPtr.h"

#include <gio/gio.h>

#include <array>
#include <string>
#include <string_view>

namespace tovren {
namespace {

// The services that show notifications sent by GApplication.
constexpr std::array<const char*, 3> kServices = {
    "org.freedesktop.Notifications", "org.gtk.Notifications", "org.freedesktop.portal.Desktop"};

// Has one owner at a time: release() gives it to GLib as user data, and the callback puts it back
// into a unique_ptr. Each path ends in one call of answer or in a further request.
struct Lookup {
    std::function<void(std::string)> answer;
    GObjectPtr<GDBusConnection> bus;
    std::size_t next = 0;

    // Asks the bus about each service in turn; the first one present grants.
    // When none runs, a service the bus can start on demand grants too.
    static void ask(std::unique_ptr<Lookup> lookup) {
        // The bus is null when g_bus_get_finish failed; without a session bus nothing can be
        // shown.
        if (!lookup->bus) {
            lookup->answer("denied");
            return;
        }
        if (lookup->next >= kServices.size()) {
            // Read before the call because release() empties lookup, and the order in which
            // arguments are evaluated is not fixed.
            GDBusConnection* bus = lookup->bus.get();
            g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "ListActivatableNames", nullptr,
                                   G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
                                   activatableAnswered, lookup.release());
            return;
        }
        // Moves on before the reply arrives, so the next round asks about the following service.
        // After three rounds next is 3 and the test above switches to the activatable names.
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
        // Stays false when the call failed or ran past its 2000 ms, so an error counts as not
        // running and the search goes on.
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
            // With &s the name is borrowed from the reply, so it is not freed here and must not be
            // used after the reply is gone.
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

class GioRitualNotificationCenter final : public RitualNotificationCenter {
public:
    GioRitualNotificationCenter(GApplication* application, GDBusConnection* bus)
        : bus_(bus ? retained(bus) : nullptr) {
        // A GWeakRef must stay at its address between init and clear, so this object must not be
        // copied or moved.
        g_weak_ref_init(&application_, application);
    }
    ~GioRitualNotificationCenter() override { g_weak_ref_clear(&application_); }

    void permission(std::function<void(std::string)> answer) override {
        auto lookup = std::make_unique<Lookup>();
        lookup->answer = std::move(answer);
        // With a bus at hand the lookup starts at once; otherwise the session bus is fetched first
        // and busReady continues.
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
        // Gives a strong reference or null, so the application cannot vanish while the
        // notification is being built and sent.
        const GObjectPtr<GApplication> application(
            static_cast<GApplication*>(g_weak_ref_get(&application_)));
        if (!application) return;
        const GObjectPtr<GNotification> notification(g_notification_new(request.title.c_str()));
        g_notification_set_body(notification.get(), request.body.c_str());
        // A click activates the application's action with the route as its string parameter, so
        // that action must be registered with the parameter type s.
        g_notification_set_default_action_and_target(
            notification.get(), (std::string("app.") + ritualOpenAction).c_str(), "s",
            request.route.c_str());
        // Sending again with the same identifier replaces the earlier notification.
        g_application_send_notification(application.get(), request.identifier.c_str(),
                                        notification.get());
    }

private:
    GObjectPtr<GDBusConnection> bus_;
    GWeakRef application_;
};

}  // namespace

std::shared_ptr<RitualNotificationCenter> makeGioRitualNotificationCenter(GApplication* application,
                                                                          GDBusConnection* bus) {
    return std::make_shared<GioRitualNotificationCenter>(application, bus);
}

}  // namespace tovren

/*
 * Gets a single city-level position from GeoClue and reports it through the delegate, and checks
 * on the system bus whether the service exists. A request starts an asynchronous GClueSimple
 * creation, whose completion ends in a position or a failure, or in silence when it was cancelled.
 * An access refusal is remembered for the whole process, so managers made afterwards report
 * denied.
 */
#include "weather/desktop/GeoClueLocationManager.h"

#include <geoclue.h>
#include <gio/gio.h>

#include <atomic>

namespace tovren {
namespace {

constexpr const char* kDesktopId = "com.quelvarion.TovrenWeb";
constexpr const char* kService = "org.freedesktop.GeoClue2";

// Set once GeoClue refused this application; later managers report it.
std::atomic<bool> refused{false};

class GeoClueLocationManager final : public SkyLocationManaging {
public:
    GeoClueLocationManager() : cancellable_(g_cancellable_new()) {}
    // Cancelling comes first, because a pending creation still holds a raw pointer to this object
    // and ready() relies on the cancelled error to leave it alone.
    ~GeoClueLocationManager() override {
        g_cancellable_cancel(cancellable_);
        g_object_unref(cancellable_);
        if (simple_) g_object_unref(simple_);
    }

    void setDelegate(Delegate* delegate) override { delegate_ = delegate; }

    // Does not return notDetermined, so a session gets its permission answer straight from here.
    SkyAuthorization authorizationStatus() override {
        return refused ? SkyAuthorization::denied : SkyAuthorization::authorized;
    }

    void requestWhenInUseAuthorization() override {
        // GeoClue asks its agent when the location is requested.
        if (delegate_) delegate_->authorizationChanged();
    }

    void requestLocation() override {
        // `this` is passed without a reference; the cancellable is what ties the pending call to
        // the life of the manager.
        gclue_simple_new(kDesktopId, GCLUE_ACCURACY_LEVEL_CITY, cancellable_, &ready, this);
    }

    void stopUpdatingLocation() override { g_cancellable_cancel(cancellable_); }

private:
    static void ready(GObject*, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GClueSimple* simple = gclue_simple_new_finish(result, &error);
        // Tested before `data` is used, since the pointer may be dangling after a cancel.
        if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            g_error_free(error);
            return;  // the manager is gone or stopped: `data` may be too
        }
        auto* self = static_cast<GeoClueLocationManager*>(data);
        if (!simple) {
            // Only a D-Bus access refusal counts as denied and sticks. Another error, such as a
            // service that fails to start, is reported as unavailable and a later request may
            // succeed.
            const bool denied =
                error && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED);
            if (denied) refused = true;
            if (error) g_error_free(error);
            if (self->delegate_) self->delegate_->failed(denied);
            return;
        }
        // The finish call hands over a reference, which the destructor gives back.
        self->simple_ = simple;
        GClueLocation* location = gclue_simple_get_location(simple);
        // The client can exist without a position, which is reported as a failure without denial.
        if (!location) {
            if (self->delegate_) self->delegate_->failed(false);
            return;
        }
        const SkyCoordinate coordinate{gclue_location_get_latitude(location),
                                       gclue_location_get_longitude(location)};
        if (self->delegate_) self->delegate_->locationsUpdated({coordinate});
    }

    Delegate* delegate_ = nullptr;
    GCancellable* cancellable_ = nullptr;
    GClueSimple* simple_ = nullptr;
};

// Asks the bus daemon one question and reads the reply by its type: a boolean for NameHasOwner,
// which takes the service name as argument, or a list of names to search. A call that fails or
// takes longer than 2000 ms counts as not found.
bool hasName(GDBusConnection* bus, const char* method) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        std::string_view(method) == "NameHasOwner" ? g_variant_new("(s)", kService) : nullptr,
        nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    if (!reply) {
        g_error_free(error);
        return false;
    }
    bool found = false;
    if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(b)"))) {
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        found = owned;
    } else if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(as)"))) {
        GVariantIter* names = nullptr;
        g_variant_get(reply, "(as)", &names);
        const char* name = nullptr;
        // "&s" borrows each name from the reply, so the names are not freed here and the reply
        // must outlive the loop.
        while (g_variant_iter_loop(names, "&s", &name)) {
            if (std::string_view(name) == kService) found = true;
        }
        g_variant_iter_free(names);
    }
    g_variant_unref(reply);
    return found;
}

}  // namespace

std::unique_ptr<SkyLocationManaging> makeGeoClueLocationManager() {
    return std::make_unique<GeoClueLocationManager>();
}

bool geoClueAvailable() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!bus) {
        g_error_free(error);
        return false;
    }
    // The list is asked for only when the service is not running, since the bus can still start it
    // on demand. With both questions timing out this takes about 4 seconds.
    const bool available = hasName(bus, "NameHasOwner") || hasName(bus, "ListActivatableNames");
    g_object_unref(bus);
    return available;
}

}  // namespace tovren

/*
 * Turns a bus connection of its own into a monitor and sorts what it sees into calls and answers.
 * The constructor connects, installs the filter and then asks the bus for monitoring. From there
 * GDBus's thread runs the filter, which stores each title and later matches the reply to it. The
 * getters copy the lists under the mutex the filter also takes, so a test can poll them while
 * messages arrive. Two smaller helpers ask the bus whether a name is owned and hold a registered
 * GApplication.
 */
#include "NotificationWatch.h"

#include <stdexcept>
#include <string_view>

namespace tovren::hosttest {

NotificationWatch::NotificationWatch(const std::string& address) {
    GError* error = nullptr;
    monitor_.reset(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error));
    if (!monitor_) {
        const std::string why = error ? error->message : "no connection";
        if (error) g_error_free(error);
        throw std::runtime_error("cannot watch the session bus: " + why);
    }
    // The filter goes in before BecomeMonitor is called, so the first message the monitor is shown
    // already passes through it.
    filter_ =
        g_dbus_connection_add_filter(monitor_.get(), &NotificationWatch::filter, this, nullptr);
    // Replies carry no interface: every one is seen, and only those to the
    // watched calls are kept.
    const char* rules[] = {
        "type='method_call',interface='org.freedesktop.Notifications',member='Notify'",
        "type='method_call',interface='org.gtk.Notifications',member='AddNotification'",
        "type='method_return'", "type='error'", nullptr};
    // The ^as in the format reads `rules` as a null-terminated array, hence its closing nullptr.
    GVariantPtr reply(g_dbus_connection_call_sync(
        monitor_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus.Monitoring", "BecomeMonitor", g_variant_new("(^asu)", rules, 0u),
        nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error));
    if (!reply) {
        const std::string why = error ? error->message : "refused";
        if (error) g_error_free(error);
        throw std::runtime_error("cannot monitor the session bus: " + why);
    }
}

NotificationWatch::~NotificationWatch() {
    // The filter was given a bare `this`, so it is taken off before the members it writes to are
    // destroyed.
    if (filter_) g_dbus_connection_remove_filter(monitor_.get(), filter_);
    g_dbus_connection_close_sync(monitor_.get(), nullptr, nullptr);
}

std::vector<std::string> NotificationWatch::titles() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> titles;
    for (const Call& call : calls_) {
        // A call still waiting has an empty error and is listed, as is one refused with any other
        // error.
        if (call.error != "org.freedesktop.DBus.Error.ServiceUnknown") titles.push_back(call.title);
    }
    return titles;
}

std::vector<std::string> NotificationWatch::accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

std::vector<std::string> NotificationWatch::refused() const {
    std::lock_guard lock(mutex_);
    return refused_;
}

// On GDBus's own thread.
GDBusMessage* NotificationWatch::filter(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                        gpointer data) {
    auto* self = static_cast<NotificationWatch*>(data);
    // Outgoing messages, the BecomeMonitor call among them, must be returned as they are: a filter
    // that swallows one keeps it from being sent.
    if (!incoming) return message;
    const GDBusMessageType type = g_dbus_message_get_message_type(message);
    if (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || type == G_DBUS_MESSAGE_TYPE_ERROR) {
        const char* to = g_dbus_message_get_destination(message);
        std::lock_guard lock(self->mutex_);
        // A reply is addressed to the caller and names the serial of its call, so this pair equals
        // the sender and serial stored by `record`. A call from ":1.5" with serial 9 is answered
        // by a message to ":1.5" with reply serial 9. The serial alone would not do, as each
        // connection counts its own.
        const auto call =
            self->waiting_.find({to ? to : "", g_dbus_message_get_reply_serial(message)});
        // Any other, the answer to becoming a monitor among them, goes on
        // to GDBus, which drops one it did not ask for.
        if (call == self->waiting_.end()) return message;
        // calls_ is only appended to, so the stored index still leads to the same call.
        Call& answered = self->calls_[call->second];
        if (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN) {
            self->accepted_.push_back(answered.title);
        } else {
            const char* error = g_dbus_message_get_error_name(message);
            answered.error = error ? error : "?";
            self->refused_.push_back(answered.title + ": " + answered.error);
        }
        self->waiting_.erase(call);
        // Returning nullptr means the message was consumed here, so the filter has to release the
        // reference it was handed.
        g_object_unref(message);
        return nullptr;
    }
    if (type != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    // Only calls to the services themselves: GNOME Shell's freedesktop
    // service hands each call on to the shell, under another name.
    const char* destination = g_dbus_message_get_destination(message);
    // A call without a destination becomes the empty string and is dropped with the others.
    const std::string_view to = destination ? destination : "";
    if (to != "org.freedesktop.Notifications" && to != "org.gtk.Notifications") {
        g_object_unref(message);
        return nullptr;
    }
    const char* sender = g_dbus_message_get_sender(message);
    // A call flagged as expecting no reply is not put in waiting_, where its entry would never be
    // removed. Its title shows in titles() but in neither accepted() nor refused().
    const auto record = [&](const char* title) {
        std::lock_guard lock(self->mutex_);
        self->calls_.push_back({title, {}});
        if (!(g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED))
            self->waiting_[{sender ? sender : "", g_dbus_message_get_serial(message)}] =
                self->calls_.size() - 1;
    };
    const char* named = g_dbus_message_get_member(message);
    const std::string_view member = named ? named : "";
    GVariant* body = g_dbus_message_get_body(message);
    const char* title = nullptr;
    // Notify (susssasa{sv}i): the summary is the fourth; AddNotification
    // (ssa{sv}): "title" in the dictionary.
    if (member == "Notify" && body &&
        g_variant_is_of_type(body, G_VARIANT_TYPE("(susssasa{sv}i)"))) {
        // Children count from zero, so 3 is the fourth. The string belongs to `summary`, and
        // `record` copies it into a std::string while that is alive.
        GVariantPtr summary(g_variant_get_child_value(body, 3));
        record(g_variant_get_string(summary.get(), nullptr));
    } else if (member == "AddNotification" && body &&
               g_variant_is_of_type(body, G_VARIANT_TYPE("(ssa{sv})"))) {
        GVariantPtr fields(g_variant_get_child_value(body, 2));
        // "&s" borrows the string from the dictionary. When "title" is missing or is not a string
        // the lookup fails and nothing is recorded.
        if (g_variant_lookup(fields.get(), "title", "&s", &title)) record(title);
    }
    // Taken here: GDBus would answer a call no one handles, and a monitor
    // that sends anything is dropped by the bus.
    g_object_unref(message);
    return nullptr;
}

// Waits at most five seconds for the bus. A failed call leaves `owned` FALSE, so false means no
// owner or no answer.
bool nameOwned(GDBusConnection* bus, const char* name) {
    const GVariantPtr reply(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, nullptr));
    gboolean owned = FALSE;
    if (reply) g_variant_get(reply.get(), "(b)", &owned);
    return owned;
}

RegisteredApplication::RegisteredApplication(const std::string& id)
    : application_(g_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS)) {
    g_application_register(application_, nullptr, nullptr);
}

RegisteredApplication::~RegisteredApplication() { g_object_unref(application_); }

// When another process already owns the id, registering still succeeds but makes this one a remote
// that forwards to it. Only the primary instance counts here.
bool RegisteredApplication::registered() const {
    return g_application_get_is_registered(application_) &&
           !g_application_get_is_remote(application_);
}

}  // namespace tovren::hosttest

/*
 * Sends notices over D-Bus without blocking the caller. notify() moves the caller's handler to the
 * heap and passes it through the call as user data; notified() takes it back when the reply, an
 * error or the timeout arrives, turns the outcome into an Answer and runs it. addThroughGtk()
 * sends its request with no callback, so its outcome is not reported.
 */
#include "platform/DesktopNotifications.h"

#include <gio/gio.h>

#include <memory>

#include "platform/GObjectPtr.h"

namespace tovren::DesktopNotifications {
namespace {

using Answered = std::function<void(GDBusConnection*, const Answer&)>;

void notified(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes over the handler that notify() allocated, so it is freed on return, after it has run.
    const std::unique_ptr<Answered> answered(static_cast<Answered*>(data));
    GDBusConnection* bus = G_DBUS_CONNECTION(source);
    GError* error = nullptr;
    const GVariantPtr reply(g_dbus_connection_call_finish(bus, result, &error));
    Answer answer;
    if (reply) {
        guint32 id = 0;
        g_variant_get(reply.get(), "(u)", &id);
        answer.number = id;
    } else {
        // Only a timeout counts as late. Any other error, such as no service owning the name,
        // leaves `number` empty and `late` false, which tells the handler that the notice was not
        // taken.
        answer.late = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
        if (error) g_error_free(error);
    }
    if (*answered) (*answered)(bus, answer);
}

}  // namespace

void notify(GDBusConnection* bus, const Notice& notice, std::uint32_t replaces,
            std::function<void(GDBusConnection*, const Answer&)> answered, int waitMs) {
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // Actions go as pairs of an identifier and a label, so both strings must be added together.
    // Without a click action the list stays empty, but it is still sent because the signature
    // requires it.
    if (!notice.clickAction.empty()) {
        g_variant_builder_add(&actions, "s", "default");
        g_variant_builder_add(&actions, "s", "Open");
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (!notice.sound.empty())
        g_variant_builder_add(&hints, "{sv}", "sound-name",
                              g_variant_new_string(notice.sound.c_str()));
    // The hint is left out when no program name is set, since a string variant cannot be made from
    // null.
    if (const char* identity = g_get_prgname())
        g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(identity));
    // g_variant_new() finishes and consumes both builders, and the call takes over the floating
    // result, so nothing here needs freeing. The final -1 leaves the time on screen to the
    // service.
    g_dbus_connection_call(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify",
        g_variant_new("(susssasa{sv}i)", "Tovren", replaces, "", notice.title.c_str(),
                      notice.body.c_str(), &actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, waitMs, nullptr, notified,
        new Answered(std::move(answered)));
}

void addThroughGtk(GDBusConnection* bus, const std::string& id, const Notice& notice) {
    const char* identity = g_get_prgname();
    // The service files notices under the application's id, so without a program name nothing is
    // sent.
    if (!identity) return;
    GVariantBuilder fields;
    g_variant_builder_init(&fields, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&fields, "{sv}", "title", g_variant_new_string(notice.title.c_str()));
    g_variant_builder_add(&fields, "{sv}", "body", g_variant_new_string(notice.body.c_str()));
    if (notice.high)
        g_variant_builder_add(&fields, "{sv}", "priority", g_variant_new_string("high"));
    // Action and target are added together: with clickAction "app.open" and clickTarget "7", a
    // click activates app.open with the text "7".
    if (!notice.clickAction.empty()) {
        g_variant_builder_add(&fields, "{sv}", "default-action",
                              g_variant_new_string(notice.clickAction.c_str()));
        g_variant_builder_add(&fields, "{sv}", "default-action-target",
                              g_variant_new_string(notice.clickTarget.c_str()));
    }
    g_dbus_connection_call(bus, "org.gtk.Notifications", "/org/gtk/Notifications",
                           "org.gtk.Notifications", "AddNotification",
                           g_variant_new("(ssa{sv})", identity, id.c_str(), &fields), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr, nullptr);
}

}  // namespace tovren::DesktopNotifications

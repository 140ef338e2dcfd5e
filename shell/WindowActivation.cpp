#include "shell/WindowActivation.h"

#include <gdk/wayland/gdkwayland.h>
#include <gtk/gtk.h>

#include "platform/GObjectPtr.h"

namespace tovren {

namespace {

// An activation token from the surface that holds the keyboard focus, with
// the serial of its last input: what GNOME Shell asks of a request to take
// the focus. GTK 4.8's own request while presenting names the window being
// presented, which the shell refuses while another window has the focus.
GCharPtr focusedSurfaceToken(GdkDisplay* display) {
    GObjectPtr<GdkAppLaunchContext> context(gdk_display_get_app_launch_context(display));
    // GLib 2.74 insists on an application; GTK's Wayland context does not read it.
    GObjectPtr<GAppInfo> anyApp(
        g_app_info_create_from_commandline("true", nullptr, G_APP_INFO_CREATE_NONE, nullptr));
    if (!context || !anyApp) return nullptr;
    return GCharPtr(g_app_launch_context_get_startup_notify_id(G_APP_LAUNCH_CONTEXT(context.get()),
                                                               anyApp.get(), nullptr));
}

}  // namespace

void activateWindow(GtkWindow* window) {
    gtk_window_unminimize(window);
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    if (GDK_IS_WAYLAND_DISPLAY(display)) {
        // The display's startup id is the token GTK's next focus request
        // spends (a window's own startup id is not, in GTK 4.8); newer GTK
        // names it deprecated but still spends it the same way.
        if (const GCharPtr token = focusedSurfaceToken(display)) {
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            gdk_wayland_display_set_startup_notification_id(display, token.get());
            G_GNUC_END_IGNORE_DEPRECATIONS
        }
    }
    gtk_window_present(window);
}

}  // namespace tovren

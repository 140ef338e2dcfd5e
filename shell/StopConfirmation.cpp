#include "shell/StopConfirmation.h"

#include <gtk/gtk.h>

// Last: Xlib's macros clash with names in the headers above.
#include <X11/Xlib.h>
#include <gdk/x11/gdkx.h>

namespace tovren {

namespace {

// Motif hints: a title bar with the window menu and a close button, and no
// buttons to minimise or maximise. GDK writes its own while mapping, so
// they are written again once the window is mapped.
void noMinimiseOrMaximise(GtkWidget* dialog) {
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(dialog));
    if (!surface || !GDK_IS_X11_SURFACE(surface)) return;
    Display* dpy = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
    const Window xid = gdk_x11_surface_get_xid(surface);
    constexpr long functionsGiven = 1L << 0, decorationsGiven = 1L << 1;
    constexpr long functionMove = 1L << 2, functionClose = 1L << 5;
    constexpr long decorationBorder = 1L << 1, decorationTitle = 1L << 3, decorationMenu = 1L << 4;
    long hints[5] = {functionsGiven | decorationsGiven, functionMove | functionClose,
                     decorationBorder | decorationTitle | decorationMenu, 0, 0};
    const Atom motif = XInternAtom(dpy, "_MOTIF_WM_HINTS", False);
    XChangeProperty(dpy, xid, motif, motif, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(hints), 5);
    XFlush(dpy);
}

}  // namespace

void shapeStopConfirmation(GtkWidget* dialog, const char* title) {
    gtk_window_set_title(GTK_WINDOW(dialog), title);
    gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);

    GtkEventController* keys = gtk_event_controller_key_new();
    gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
    g_signal_connect(keys, "key-pressed",
                     G_CALLBACK(+[](GtkEventControllerKey*, guint key, guint, GdkModifierType,
                                    gpointer) -> gboolean {
                         return key == GDK_KEY_Return || key == GDK_KEY_KP_Enter ||
                                key == GDK_KEY_ISO_Enter;
                     }),
                     nullptr);
    gtk_widget_add_controller(dialog, keys);

    gtk_widget_realize(dialog);
    noMinimiseOrMaximise(dialog);
    g_signal_connect(dialog, "map", G_CALLBACK(noMinimiseOrMaximise), nullptr);
}

}  // namespace tovren

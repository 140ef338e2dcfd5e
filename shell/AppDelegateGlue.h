#pragma once
// The GLib and GTK callbacks that reach back into the delegate: the
// application's start-up, activation, links, shutdown and the session's end,
// the termination signals, and the main window's close, activity and
// appearance. Shared by the delegate's own files only.
#include <gtk/gtk.h>

#include <vector>

#include "shell/AppDelegate.h"

namespace tovren {

struct AppDelegate::Glue {
    AppDelegate* delegate = nullptr;
    std::vector<guint> unixSignals;

    static void startup(GApplication*, gpointer data);
    static void activate(GApplication*, gpointer data);
    // Links handed over by a process that the desktop started for them.
    static void open(GApplication*, GFile** files, gint count, const gchar*, gpointer data);
    static void shutdown(GApplication*, gpointer data);

    template <int Signal>
    static gboolean terminationSignal(gpointer data) {
        static_cast<Glue*>(data)->delegate->quitOnSignal(Signal);
        return G_SOURCE_CONTINUE;
    }

    // The session manager asks whether the session may end.
    static void queryEnd(GtkApplication*, gpointer data);
    // The main window is never destroyed; the delegate hides it.
    static gboolean closeRequest(GtkWindow*, gpointer data);
    // The application became active.
    static void activeChanged(GObject* window, GParamSpec*, gpointer data);
    static void appearanceChanged(GObject*, GParamSpec*, gpointer data);
};

}  // namespace tovren

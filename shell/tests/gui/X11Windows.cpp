/*
 * Walks the window tree of the test's X display from the root, over a connection opened and closed
 * within each call, to find a window by process id and read its class, or to ask for the
 * minimizing of windows by title. A stack of windows still to visit drives both walks, and each
 * visited window pushes its children. The Motif hints are read differently: from a window of this
 * process, over GTK's own connection, which stays open.
 */
#include "X11Windows.h"

#include <gtk/gtk.h>

// Last: Xlib's macros clash with names in the headers above.
#include <gdk/x11/gdkx.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <vector>

namespace tovren::test {

std::optional<std::pair<std::string, std::string>> windowClassOf(pid_t pid) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return std::nullopt;
    std::optional<std::pair<std::string, std::string>> found;
    // With True the atom is looked up, not created. None means that no client has named the
    // property yet, so no window can match and the walk ends with nothing found.
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", True);
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    std::vector<::Window> pending{DefaultRootWindow(display)};
    // The whole tree: a window manager's frame holds the client window.
    while (!pending.empty() && !found) {
        const ::Window window = pending.back();
        pending.pop_back();
        if (pidAtom != None) {
            Atom type = None;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            // Asks for one 32-bit item. Xlib hands format 32 data back as an array of unsigned
            // long, even where a long has 64 bits, hence the cast to that type below.
            if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type,
                                   &format, &items, &after, &data) == Success &&
                data && items == 1 && format == 32 &&
                static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid) {
                XClassHint hint{};
                // A matching window without a class hint leaves `found` empty, so the walk goes on
                // to the other windows of the process.
                if (XGetClassHint(display, window, &hint)) {
                    found = std::pair<std::string, std::string>(
                        hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : "");
                    if (hint.res_name) XFree(hint.res_name);
                    if (hint.res_class) XFree(hint.res_class);
                }
            }
            if (data) XFree(data);
        }
        if (XQueryTree(display, window, &root, &parent, &children, &count)) {
            for (unsigned int i = 0; i < count; ++i) pending.push_back(children[i]);
            if (children) XFree(children);
        }
    }
    XCloseDisplay(display);
    return found;
}

int minimizeWindowsTitled(const std::string& title) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 0;
    int asked = 0;
    std::vector<::Window> pending{DefaultRootWindow(display)};
    while (!pending.empty()) {
        const ::Window window = pending.back();
        pending.pop_back();
        char* name = nullptr;
        if (XFetchName(display, window, &name) && name) {
            // The title must match exactly. XIconifyWindow only sends a request to the root
            // window, so the count is of requests sent, not of windows already minimized.
            if (name == title && XIconifyWindow(display, window, DefaultScreen(display))) ++asked;
            XFree(name);
        }
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display, window, &root, &parent, &children, &count)) {
            for (unsigned int i = 0; i < count; ++i) pending.push_back(children[i]);
            if (children) XFree(children);
        }
    }
    // Closing the connection also flushes the requests still queued on it.
    XCloseDisplay(display);
    return asked;
}

std::vector<unsigned long> motifHintsOf(GtkWidget* window) {
    std::vector<unsigned long> values;
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    // There is no surface before the widget is realized, and on another backend the surface has no
    // X window to ask about.
    if (!surface || !GDK_IS_X11_SURFACE(surface)) return values;
    Display* display = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
    const Atom motif = XInternAtom(display, "_MOTIF_WM_HINTS", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Reads at most five items. A missing property still gives Success, but with format 0, so the
    // list stays empty.
    if (XGetWindowProperty(display, gdk_x11_surface_get_xid(surface), motif, 0, 5, False, motif,
                           &type, &format, &count, &after, &data) == Success &&
        data && format == 32) {
        auto* longs = reinterpret_cast<unsigned long*>(data);
        values.assign(longs, longs + count);
    }
    if (data) XFree(data);
    return values;
}

}  // namespace tovren::test

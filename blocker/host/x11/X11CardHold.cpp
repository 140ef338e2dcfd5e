#include "blocker/host/x11/X11CardHold.h"

#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>

// Last: Xlib's macros (None, Status, Bool) clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace tovren {

namespace {

constexpr unsigned long everyDesktop = 0xFFFFFFFF;
constexpr long stateRemove = 0, stateAdd = 1;
// A pager-like source, which window managers obey.
constexpr long fromPager = 2;

// The states the card must not take: beneath others, over the whole screen,
// stretched, rolled up.
constexpr const char* refusedStates[] = {"_NET_WM_STATE_BELOW", "_NET_WM_STATE_FULLSCREEN",
                                         "_NET_WM_STATE_MAXIMIZED_VERT",
                                         "_NET_WM_STATE_MAXIMIZED_HORZ", "_NET_WM_STATE_SHADED"};

}  // namespace

struct X11CardHold::Impl {
    // Outlives the window: the watch on it is dropped with the hold.
    GdkDisplay* display = nullptr;
    Display* dpy = nullptr;
    Window xid = 0;
    Window root = 0;
    std::shared_ptr<std::uint32_t> held;
    std::optional<BrowserBounds> frame;
    bool mappedOnce = false;
    gulong watch = 0;
    guint idle = 0;

    Atom atom(const char* name) { return XInternAtom(dpy, name, False); }

    std::vector<unsigned long> cardinals(Window window, const char* name, Atom type) {
        Atom actual = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<unsigned long> values;
        if (XGetWindowProperty(dpy, window, atom(name), 0, 64, False, type, &actual, &format,
                               &count, &after, &data) == Success &&
            data && format == 32) {
            // Xlib hands 32-bit items over as longs.
            auto* longs = reinterpret_cast<unsigned long*>(data);
            for (unsigned long i = 0; i < count; ++i) values.push_back(longs[i] & 0xFFFFFFFFul);
        }
        if (data) XFree(data);
        return values;
    }

    bool hasAtom(const std::vector<unsigned long>& states, const char* name) {
        return std::find(states.begin(), states.end(), atom(name)) != states.end();
    }

    void message(const char* type, long a, long b = 0, long c = 0, long d = 0) {
        messageAbout(xid, type, a, b, c, d);
    }

    void messageAbout(Window window, const char* type, long a, long b = 0, long c = 0,
                      long d = 0) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = atom(type);
        event.xclient.format = 32;
        event.xclient.data.l[0] = a;
        event.xclient.data.l[1] = b;
        event.xclient.data.l[2] = c;
        event.xclient.data.l[3] = d;
        XSendEvent(dpy, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    }

    // Leaves the window manager only "close" to offer, and no decoration.
    // GDK writes its own hints while mapping: asked again once mapped.
    void offerClosingOnly() {
        constexpr long functionsGiven = 1L << 0, decorationsGiven = 1L << 1;
        constexpr long functionClose = 1L << 5;
        long hints[5] = {functionsGiven | decorationsGiven, functionClose, 0, 0, 0};
        const Atom motif = atom("_MOTIF_WM_HINTS");
        XChangeProperty(dpy, xid, motif, motif, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(hints), 5);
    }

    // Above the others, on every desktop, out of the task bar and pager: as
    // the window's wishes before it is mapped (which GDK replaces while
    // mapping), by client message once it is.
    void keepAbove(bool isMapped) {
        const char* wanted[] = {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY",
                                "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"};
        if (!isMapped) {
            Atom states[4];
            for (int i = 0; i < 4; ++i) states[i] = atom(wanted[i]);
            XChangeProperty(dpy, xid, atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(states), 4);
            long all = static_cast<long>(everyDesktop);
            XChangeProperty(dpy, xid, atom("_NET_WM_DESKTOP"), XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&all), 1);
            return;
        }
        // Some window managers (openbox) ignore the sticky state: the desktop
        // "all" is asked for as well.
        message("_NET_WM_DESKTOP", static_cast<long>(everyDesktop), fromPager);
        for (int i = 0; i < 4; i += 2) {
            message("_NET_WM_STATE", stateAdd, static_cast<long>(atom(wanted[i])),
                    static_cast<long>(atom(wanted[i + 1])), fromPager);
        }
    }

    void place(const BrowserBounds& where) {
        const int width = static_cast<int>(std::lround(where.width));
        const int height = static_cast<int>(std::lround(where.height));
        XSizeHints hints{};
        hints.flags = USPosition | USSize | PMinSize | PMaxSize;
        hints.x = static_cast<int>(where.x);
        hints.y = static_cast<int>(where.y);
        hints.width = hints.min_width = hints.max_width = width;
        hints.height = hints.min_height = hints.max_height = height;
        XSetWMNormalHints(dpy, xid, &hints);
        XMoveResizeWindow(dpy, xid, static_cast<int>(where.x), static_cast<int>(where.y),
                          static_cast<unsigned>(width), static_cast<unsigned>(height));
    }

    bool onDesktopInView() {
        auto desktop = cardinals(xid, "_NET_WM_DESKTOP", XA_CARDINAL);
        if (desktop.empty() || desktop[0] == everyDesktop) return true;
        auto current = cardinals(root, "_NET_CURRENT_DESKTOP", XA_CARDINAL);
        return current.empty() || current[0] == desktop[0];
    }

    void hold() {
        if (!frame || !mappedOnce) return;
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(dpy, xid, &attributes)) return;
        // ICCCM's WM_STATE: the window manager keeps the window (shown, or
        // hidden: minimised or on another desktop) or has let go of it.
        auto wmState = cardinals(xid, "WM_STATE", atom("WM_STATE"));
        const bool withdrawn = wmState.empty() || wmState[0] == WithdrawnState;
        if (attributes.map_state == IsUnmapped && withdrawn) {
            // Unmapped from outside: the window manager has let go of it and
            // of its wishes. Asked anew and mapped again; the rest follows
            // once it is.
            offerClosingOnly();
            keepAbove(false);
            place(*frame);
            XMapWindow(dpy, xid);
            XFlush(dpy);
            return;
        }
        const auto states = cardinals(xid, "_NET_WM_STATE", XA_ATOM);
        // Minimised: shown again as a pager would.
        if (hasAtom(states, "_NET_WM_STATE_HIDDEN")) message("_NET_ACTIVE_WINDOW", fromPager);
        // Sent to another desktop: on every desktop again.
        auto desktop = cardinals(xid, "_NET_WM_DESKTOP", XA_CARDINAL);
        if (desktop.empty() || desktop[0] != everyDesktop)
            message("_NET_WM_DESKTOP", static_cast<long>(everyDesktop), fromPager);
        if (!hasAtom(states, "_NET_WM_STATE_ABOVE"))
            message("_NET_WM_STATE", stateAdd, static_cast<long>(atom("_NET_WM_STATE_ABOVE")), 0,
                    fromPager);
        for (const char* refused : refusedStates) {
            if (hasAtom(states, refused))
                message("_NET_WM_STATE", stateRemove, static_cast<long>(atom(refused)), 0,
                        fromPager);
        }
        // Moved or resized.
        int x = 0, y = 0;
        Window child = 0;
        if (XTranslateCoordinates(dpy, xid, root, 0, 0, &x, &y, &child)) {
            const auto off = [](double want, double have) { return std::abs(want - have) > 1; };
            if (off(frame->x, x) || off(frame->y, y) || off(frame->width, attributes.width) ||
                off(frame->height, attributes.height))
                place(*frame);
        }
        raiseOverWindowsAbove();
        XFlush(dpy);
    }

    // An application window the window manager stacks above the card over
    // any part of it (one kept above the others and raised since, or one
    // full screen, which the window manager puts above every kept-above
    // window while it has the focus): the card is raised over it, and a
    // full-screen one is taken out of full screen.
    void raiseOverWindowsAbove() {
        const auto stacking = cardinals(root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
        auto at = std::find(stacking.begin(), stacking.end(), xid);
        if (at == stacking.end()) return;
        bool covered = false;
        for (auto it = at + 1; it != stacking.end(); ++it) {
            const Window window = *it;
            if (!ordinary(window) || !shownOver(window)) continue;
            const auto states = cardinals(window, "_NET_WM_STATE", XA_ATOM);
            if (hasAtom(states, "_NET_WM_STATE_HIDDEN")) continue;
            if (hasAtom(states, "_NET_WM_STATE_FULLSCREEN"))
                messageAbout(window, "_NET_WM_STATE", stateRemove,
                             static_cast<long>(atom("_NET_WM_STATE_FULLSCREEN")), 0, fromPager);
            covered = true;
        }
        // Restacked above every sibling, as a pager asks.
        if (covered) message("_NET_RESTACK_WINDOW", fromPager, 0, Above);
    }

    // An application window (not a dock, menu or desktop).
    bool ordinary(Window window) {
        const auto types = cardinals(window, "_NET_WM_WINDOW_TYPE", XA_ATOM);
        return types.empty() || hasAtom(types, "_NET_WM_WINDOW_TYPE_NORMAL") ||
               hasAtom(types, "_NET_WM_WINDOW_TYPE_DIALOG");
    }

    // Viewable on the desktop in view over some of the card.
    bool shownOver(Window window) {
        XWindowAttributes attributes{};
        if (!frame || !XGetWindowAttributes(dpy, window, &attributes) ||
            attributes.map_state != IsViewable)
            return false;
        auto desktop = cardinals(window, "_NET_WM_DESKTOP", XA_CARDINAL);
        auto current = cardinals(root, "_NET_CURRENT_DESKTOP", XA_CARDINAL);
        if (!desktop.empty() && desktop[0] != everyDesktop && !current.empty() &&
            desktop[0] != current[0])
            return false;
        int x = 0, y = 0;
        Window child = 0;
        if (!XTranslateCoordinates(dpy, window, root, 0, 0, &x, &y, &child)) return false;
        return BrowserBounds{double(x), double(y), double(attributes.width),
                             double(attributes.height)}
            .intersects(*frame);
    }

    // A change the window manager made to the card: put back from the main
    // loop, once for a burst of them.
    static gboolean onEvent(GdkX11Display*, gpointer data, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        const XEvent* event = static_cast<const XEvent*>(data);
        if (impl->idle != 0) return FALSE;
        // Another window raised over the card.
        if (event->xany.window == impl->root) {
            if (event->type == PropertyNotify &&
                event->xproperty.atom == impl->atom("_NET_CLIENT_LIST_STACKING"))
                impl->idle = g_idle_add(&Impl::idleHold, impl);
            return FALSE;
        }
        if (event->xany.window != impl->xid) return FALSE;
        bool changed = false;
        switch (event->type) {
            case ConfigureNotify:
            case UnmapNotify:
            case MapNotify:
                changed = true;
                break;
            case PropertyNotify:
                changed = event->xproperty.atom == impl->atom("_NET_WM_STATE") ||
                          event->xproperty.atom == impl->atom("_NET_WM_DESKTOP") ||
                          event->xproperty.atom == impl->atom("WM_STATE");
                break;
            default:
                break;
        }
        if (changed) impl->idle = g_idle_add(&Impl::idleHold, impl);
        return FALSE;
    }

    static gboolean idleHold(gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        impl->idle = 0;
        impl->hold();
        return G_SOURCE_REMOVE;
    }
};

X11CardHold::X11CardHold(GtkWindow* window, std::shared_ptr<std::uint32_t> held)
    : impl_(std::make_unique<Impl>()) {
    impl_->held = std::move(held);
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    if (!GDK_IS_X11_DISPLAY(display) || !surface || !GDK_IS_X11_SURFACE(surface)) return;
    impl_->display = display;
    impl_->dpy = gdk_x11_display_get_xdisplay(display);
    impl_->xid = gdk_x11_surface_get_xid(surface);
    impl_->root = DefaultRootWindow(impl_->dpy);
    if (impl_->held) *impl_->held = static_cast<std::uint32_t>(impl_->xid);
    impl_->offerClosingOnly();
    impl_->keepAbove(false);
    XFlush(impl_->dpy);
    impl_->watch = g_signal_connect(display, "xevent", G_CALLBACK(&Impl::onEvent), impl_.get());
}

X11CardHold::~X11CardHold() {
    if (impl_->watch != 0) {
        g_signal_handler_disconnect(impl_->display, impl_->watch);
    }
    if (impl_->idle != 0) g_source_remove(impl_->idle);
    if (impl_->held && *impl_->held == impl_->xid) *impl_->held = 0;
}

std::uint32_t X11CardHold::id() { return static_cast<std::uint32_t>(impl_->xid); }

void X11CardHold::mapped() {
    if (!impl_->dpy) return;
    impl_->mappedOnce = true;
    impl_->offerClosingOnly();
    impl_->keepAbove(true);
    if (impl_->frame) impl_->place(*impl_->frame);
    XFlush(impl_->dpy);
}

void X11CardHold::place(BrowserBounds frame) {
    impl_->frame = frame;
    if (!impl_->dpy) return;
    impl_->place(frame);
    XFlush(impl_->dpy);
}

void X11CardHold::hold() {
    if (impl_->dpy) impl_->hold();
}

bool X11CardHold::shown() {
    if (!impl_->dpy) return false;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(impl_->dpy, impl_->xid, &attributes) ||
        attributes.map_state != IsViewable)
        return false;
    return !impl_->hasAtom(impl_->cardinals(impl_->xid, "_NET_WM_STATE", XA_ATOM),
                            "_NET_WM_STATE_HIDDEN") &&
           impl_->onDesktopInView();
}

}  // namespace tovren

/*
 * Reads and changes a GTK window in the page's terms. state() takes the height of the window's own
 * bars off its sizes and apply() adds it back, so a state read earlier can be applied later even
 * if the bars have changed. Positions exist only for X11 surfaces and are kept in logical units,
 * divided by the scale when read and multiplied when set. The window is held weakly, and each call
 * takes a strong reference for its own duration.
 */
#include "shell/GtkFocusWindowHost.h"
#include "platform/GObjectPtr.h"

#include <gtk/gtk.h>

#include <algorithm>
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/x11/gdkx.h>
#endif

namespace tovren {
namespace {

#ifdef GDK_WINDOWING_X11
// The X window that sits on the root window: the window manager's frame
// around the client window, or the window itself without a manager.
std::optional<::Window> topLevelWindow(GdkSurface* surface) {
    if (!surface || !GDK_IS_X11_SURFACE(surface)) return std::nullopt;
    Display* display = GDK_SURFACE_XDISPLAY(surface);
    ::Window window = GDK_SURFACE_XID(surface);
    // Climbs one parent at a time. For a client window inside a manager's frame, the first query
    // names the frame as parent, the second names the root, and the frame is returned.
    while (true) {
        ::Window root = 0;
        ::Window parent = 0;
        ::Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, window, &root, &parent, &children, &count)) return std::nullopt;
        // Xlib allocates the list of children on each query, though only the parent is wanted
        // here.
        if (children) XFree(children);
        if (parent == root || parent == 0) return window;
        window = parent;
    }
}
#endif

class GtkFocusWindowHost final : public FocusWindowHost {
public:
    explicit GtkFocusWindowHost(GtkWindow* window) { g_weak_ref_init(&window_, window); }
    ~GtkFocusWindowHost() override { g_weak_ref_clear(&window_); }

    std::optional<State> state() const override {
        const auto holder = held();
        GtkWindow* window = holder.get();
        if (!window) return std::nullopt;
        GtkWidget* widget = GTK_WIDGET(window);
        State state;
        int width = gtk_widget_get_width(widget);
        int height = gtk_widget_get_height(widget);
        // A window that is not shown has no usable allocated size, so its default size is taken,
        // the same value that apply() sets.
        if (!gtk_widget_get_mapped(widget) || width <= 0 || height <= 0) {
            gtk_window_get_default_size(window, &width, &height);
        }
        const int bars = barsHeight(window);
        // A window 700 high with a 40 high menu bar counts as 660 for the page.
        state.frame.size = {width, std::max(0, height - bars)};
        state.frame.origin = position(window);
        gtk_widget_get_size_request(widget, &state.minimum.width, &state.minimum.height);
        // -1 means no minimum and has to stay -1, so the bars come off a real minimum only;
        // apply() makes the same distinction.
        if (state.minimum.height > 0) {
            state.minimum.height = std::max(0, state.minimum.height - bars);
        }
        state.maximized = gtk_window_is_maximized(window);
        return state;
    }

    std::optional<ScreenArea> screen() const override {
        const auto holder = held();
        GtkWindow* window = holder.get();
        if (!window) return std::nullopt;
        std::optional<ScreenArea> area;
        GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
        // A window that is not yet realized has no surface, so its monitor and area are unknown.
        GdkMonitor* monitor =
            surface ? gdk_display_get_monitor_at_surface(display, surface) : nullptr;
        if (monitor) {
            GdkRectangle rectangle{};
#ifdef GDK_WINDOWING_X11
            // X11 can report the work area, which leaves out panels and docks; for other displays
            // the whole monitor is used.
            if (GDK_IS_X11_MONITOR(monitor)) {
                gdk_x11_monitor_get_workarea(monitor, &rectangle);
            } else
#endif
            {
                gdk_monitor_get_geometry(monitor, &rectangle);
            }
            area = ScreenArea{rectangle.x, rectangle.y, rectangle.width, rectangle.height};
        }
        return area;
    }

    void apply(const State& state) override {
        const auto holder = held();
        GtkWindow* window = holder.get();
        if (!window) return;
        GtkWidget* widget = GTK_WIDGET(window);
        if (state.maximized) {
            gtk_window_maximize(window);
        } else if (gtk_window_is_maximized(window)) {
            gtk_window_unmaximize(window);
        }
        // The sizes are the page's; the window adds its bars around it. An
        // application window makes its menu bar when it is realized.
        if (!gtk_widget_get_realized(widget)) gtk_widget_realize(widget);
        const int bars = barsHeight(window);
        // A page minimum of 300 with 40 of bars becomes 340, while -1 is passed on as it is;
        // adding the bars to it would turn "none" into a minimum of 39.
        gtk_widget_set_size_request(
            widget, state.minimum.width,
            state.minimum.height > 0 ? state.minimum.height + bars : state.minimum.height);
        // GTK 4 has no separate resize call: setting the default size also resizes a window that
        // is already shown.
        gtk_window_set_default_size(window, state.frame.size.width, state.frame.size.height + bars);
        // Without a known origin the window stays where it is.
        if (state.frame.origin) move(window, *state.frame.origin);
        gtk_widget_queue_resize(widget);
        gtk_widget_queue_draw(widget);
    }

private:
    // A strong reference while the window lives; empty once it is gone.
    GObjectPtr<GtkWindow> held() const {
        // g_weak_ref_get wants a non-const pointer, hence the cast in this const method. It
        // returns a new reference, which the GObjectPtr releases.
        return GObjectPtr<GtkWindow>(
            static_cast<GtkWindow*>(g_weak_ref_get(const_cast<GWeakRef*>(&window_))));
    }

    // The height of what the window shows beside its content (the in-window
    // menu bar, a title bar drawn by the client): the window's size less this
    // is the page's.
    static int barsHeight(GtkWindow* window) {
        GtkWidget* content = gtk_window_get_child(window);
        int height = 0;
        for (GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(window)); child;
             child = gtk_widget_get_next_sibling(child)) {
            // Popovers and other native children have surfaces of their own and take no height
            // from the window, and neither do hidden ones.
            if (child == content || GTK_IS_NATIVE(child) || !gtk_widget_get_visible(child))
                continue;
            int natural = 0;
            // The natural height is measured, not the allocated one, so the result is usable
            // before the window has been laid out.
            gtk_widget_measure(child, GTK_ORIENTATION_VERTICAL, -1, nullptr, &natural, nullptr,
                               nullptr);
            height += natural;
        }
        return height;
    }

    static std::optional<WindowPoint> position(GtkWindow* window) {
#ifdef GDK_WINDOWING_X11
        GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
        const auto top = topLevelWindow(surface);
        if (!top) return std::nullopt;
        XWindowAttributes attributes{};
        // X gives these coordinates relative to the parent window. The window found above sits
        // directly on the root, so they are screen coordinates.
        if (!XGetWindowAttributes(GDK_SURFACE_XDISPLAY(surface), *top, &attributes))
            return std::nullopt;
        // X counts device pixels: at scale 2 an x of 200 becomes 100, and move() turns 100 back
        // into 200.
        const int scale = std::max(1, gdk_surface_get_scale_factor(surface));
        return WindowPoint{attributes.x / scale, attributes.y / scale};
#else
        (void)window;
        return std::nullopt;
#endif
    }

    static void move(GtkWindow* window, WindowPoint at) {
#ifdef GDK_WINDOWING_X11
        // A request on the client window: a window manager places its frame's
        // corner there (NorthWest gravity), which is what position() reads.
        GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
        if (!surface || !GDK_IS_X11_SURFACE(surface)) return;
        const int scale = std::max(1, gdk_surface_get_scale_factor(surface));
        XMoveWindow(GDK_SURFACE_XDISPLAY(surface), GDK_SURFACE_XID(surface), at.x * scale,
                    at.y * scale);
        // Xlib buffers requests; the flush sends the move now and not with some later call.
        XFlush(GDK_SURFACE_XDISPLAY(surface));
#else
        (void)window;
        (void)at;
#endif
    }

    GWeakRef window_;
};

}  // namespace

std::unique_ptr<FocusWindowHost> makeGtkFocusWindowHost(GtkWindow* window) {
    return std::make_unique<GtkFocusWindowHost>(window);
}

}  // namespace tovren

#include "blocker/host/BlockerReturnWindow.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>

#include <cmath>

#include "blocker/host/BlockerReturnCard.h"
#include "blocker/host/BlockerReturnPlacement.h"
#include "blocker/host/BlockerReturnText.h"
#include "platform/GObjectPtr.h"
#include "support/SystemTimeZone.h"

namespace tovren {

namespace {

using WeakSelf = std::weak_ptr<BlockerReturnWindow*>;

struct Backref {
    WeakSelf self;
    std::function<void(BlockerReturnWindow&)> work;
};

void installStyle(bool dark) {
    static GtkCssProvider* provider = nullptr;
    static std::optional<bool> installedDark;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return;
    if (!provider) provider = gtk_css_provider_new();
    // The card opens on the default display, which need not be the one
    // styled before (a process may open another): each display is marked
    // once it has the style.
    if (!g_object_get_data(G_OBJECT(display), "tovren-return-style")) {
        gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(provider),
                                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
        g_object_set_data(G_OBJECT(display), "tovren-return-style", provider);
    }
    if (installedDark == dark) return;
    const std::string css = returnCardStyle(dark);
    gtk_css_provider_load_from_data(provider, css.c_str(), static_cast<gssize>(css.size()));
    installedDark = dark;
}

Display* xDisplay(GtkWidget* window) {
    GdkDisplay* display = gtk_widget_get_display(window);
    return GDK_IS_X11_DISPLAY(display) ? gdk_x11_display_get_xdisplay(display) : nullptr;
}

// Asks the window manager to keep the window above the others, on every
// workspace and out of the task bar: as the initial state before the window
// is mapped, and by client message once it is.
void keepAbove(GtkWidget* window, Window xid, bool mapped) {
    Display* dpy = xDisplay(window);
    if (!dpy || !xid) return;
    Atom state = XInternAtom(dpy, "_NET_WM_STATE", False);
    Atom wanted[] = {XInternAtom(dpy, "_NET_WM_STATE_ABOVE", False),
                     XInternAtom(dpy, "_NET_WM_STATE_STICKY", False),
                     XInternAtom(dpy, "_NET_WM_STATE_SKIP_TASKBAR", False),
                     XInternAtom(dpy, "_NET_WM_STATE_SKIP_PAGER", False)};
    if (!mapped) {
        XChangeProperty(dpy, xid, state, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(wanted), 4);
        // On every desktop.
        long all = 0xFFFFFFFF;
        XChangeProperty(dpy, xid, XInternAtom(dpy, "_NET_WM_DESKTOP", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<unsigned char*>(&all), 1);
        return;
    }
    Window root = DefaultRootWindow(dpy);
    // Some window managers (openbox) ignore the sticky state: the desktop
    // "all" is asked for as well.
    XEvent onAll{};
    onAll.xclient.type = ClientMessage;
    onAll.xclient.window = xid;
    onAll.xclient.message_type = XInternAtom(dpy, "_NET_WM_DESKTOP", False);
    onAll.xclient.format = 32;
    onAll.xclient.data.l[0] = 0xFFFFFFFF;
    onAll.xclient.data.l[1] = 2;
    XSendEvent(dpy, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &onAll);
    for (std::size_t i = 0; i < 4; i += 2) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = xid;
        event.xclient.message_type = state;
        event.xclient.format = 32;
        event.xclient.data.l[0] = 1;  // add
        event.xclient.data.l[1] = static_cast<long>(wanted[i]);
        event.xclient.data.l[2] = static_cast<long>(wanted[i + 1]);
        event.xclient.data.l[3] = 2;  // from a pager-like source: obeyed
        XSendEvent(dpy, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    }
    XFlush(dpy);
}

// Leaves the window manager only "close" to offer (Motif hints, which
// window managers turn into _NET_WM_ALLOWED_ACTIONS): the card is neither
// moved off what it covers, nor minimised, nor resized. openbox keeps
// offering "minimise" whatever the hints say; a minimised card, like a
// closed one, comes back at the next look.
void fixInPlace(GtkWidget* window, Window xid) {
    Display* dpy = xDisplay(window);
    if (!dpy || !xid) return;
    constexpr long functionsGiven = 1L << 0, decorationsGiven = 1L << 1;
    constexpr long functionClose = 1L << 5;
    long hints[5] = {functionsGiven | decorationsGiven, functionClose, 0, 0, 0};
    const Atom motif = XInternAtom(dpy, "_MOTIF_WM_HINTS", False);
    XChangeProperty(dpy, xid, motif, motif, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(hints), 5);
    XFlush(dpy);
}

}  // namespace

BlockerReturnWindow::BlockerReturnWindow(std::function<BlockerTimeFormat()> timeFormat,
                                         std::function<void(BlockerReturnAction)> onAction)
    : timeFormat_(std::move(timeFormat)),
      onAction_(std::move(onAction)),
      self_(std::make_shared<BlockerReturnWindow*>(this)) {}

BlockerReturnWindow::~BlockerReturnWindow() {
    self_.reset();
    if (window_) gtk_window_destroy(GTK_WINDOW(window_));
}

unsigned long BlockerReturnWindow::xid() const {
    if (!window_) return 0;
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window_));
    return surface && GDK_IS_X11_SURFACE(surface) ? gdk_x11_surface_get_xid(surface) : 0;
}

void BlockerReturnWindow::captureDisplay(std::optional<BrowserBounds> workArea, std::string appID) {
    iconAppID_ = std::move(appID);
    displayFrame_ = workArea;
}

void BlockerReturnWindow::makeWindow() {
    if (window_) return;
    window_ = gtk_window_new();
    gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    gtk_window_set_title(GTK_WINDOW(window_), BlockerReturnText::cardLabel);
    gtk_widget_add_css_class(window_, "tovren-return");
    gtk_accessible_update_property(GTK_ACCESSIBLE(window_), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   BlockerReturnText::cardLabel, -1);

    auto connect = [this](gpointer instance, const char* signal, GCallback callback,
                          std::function<void(BlockerReturnWindow&)> work) {
        g_signal_connect_data(
            instance, signal, callback, new Backref{self_, std::move(work)},
            [](gpointer data, GClosure*) { delete static_cast<Backref*>(data); }, GConnectFlags(0));
    };

    GtkEventController* keys = gtk_event_controller_key_new();
    gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
    connect(keys, "key-pressed",
            G_CALLBACK(+[](GtkEventControllerKey*, guint key, guint, GdkModifierType,
                           gpointer data) -> gboolean {
                auto* ref = static_cast<Backref*>(data);
                if (key == GDK_KEY_Escape) {
                    // Held across the call: the action may close the window.
                    auto self = ref->self.lock();
                    if (self) {
                        auto onAction = (*self)->onAction_;
                        if (onAction) onAction(BlockerReturnAction::back);
                    }
                    return TRUE;
                }
                return key == GDK_KEY_Return || key == GDK_KEY_KP_Enter || key == GDK_KEY_ISO_Enter;
            }),
            nullptr);
    gtk_widget_add_controller(window_, keys);

    // Closed by the window manager: tell the shell; the window is gone.
    connect(window_, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer data) -> gboolean {
                auto* ref = static_cast<Backref*>(data);
                if (auto self = ref->self.lock()) {
                    if (auto onClose = (*self)->onClose) onClose();
                }
                return FALSE;
            }),
            nullptr);
    connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                auto* ref = static_cast<Backref*>(data);
                if (auto self = ref->self.lock()) (*self)->window_ = nullptr;
            }),
            nullptr);
    // Placed again once mapped: some window managers place a new window by
    // their own rules first.
    connect(window_, "map", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                auto* ref = static_cast<Backref*>(data);
                auto self = ref->self.lock();
                if (!self) return;
                BlockerReturnWindow& me = **self;
                // GDK writes its own decoration hints while mapping.
                fixInPlace(widget, me.xid());
                keepAbove(widget, me.xid(), true);
                if (me.frame_) me.place(*me.frame_);
            }),
            nullptr);
    gtk_widget_realize(window_);
    fixInPlace(window_, xid());
    keepAbove(window_, xid(), false);
}

void BlockerReturnWindow::render() {
    if (!window_ || !content_) return;
    const bool dark = returnCardPrefersDark();
    installStyle(dark);
    BlockerReturnCardModel model{*content_,
                                 stage_,
                                 browser_,
                                 timeFormat_(),
                                 systemTimeZoneName(),
                                 browser_ ? std::string() : iconAppID_,
                                 dark};
    GtkWidget* surface = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_add_css_class(surface, "tovren-return-surface");
    GtkWidget* cardWidget = buildReturnCard(model, onAction_);
    gtk_box_append(GTK_BOX(surface), cardWidget);
    if (browser_) {
        // The surface fills the tab's window; the card sits in its middle.
        gtk_widget_set_hexpand(surface, TRUE);
        gtk_widget_set_vexpand(surface, TRUE);
        gtk_widget_set_vexpand(cardWidget, TRUE);
    }
    gtk_window_set_child(GTK_WINDOW(window_), surface);
}

void BlockerReturnWindow::naturalSize(int& width, int& height) const {
    width = returnCardWidth(false);
    height = 280;
    GtkWidget* child = window_ ? gtk_window_get_child(GTK_WINDOW(window_)) : nullptr;
    if (!child) return;
    int minimum = 0, natural = 0;
    gtk_widget_measure(child, GTK_ORIENTATION_HORIZONTAL, -1, &minimum, &natural, nullptr, nullptr);
    width = std::max(minimum, returnCardWidth(false));
    gtk_widget_measure(child, GTK_ORIENTATION_VERTICAL, width, &minimum, &natural, nullptr,
                       nullptr);
    height = std::max(minimum, natural);
}

void BlockerReturnWindow::place(BrowserBounds frame) {
    frame_ = frame;
    const int width = static_cast<int>(std::lround(frame.width));
    const int height = static_cast<int>(std::lround(frame.height));
    gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
    gtk_widget_set_size_request(window_, width, height);
    Display* dpy = xDisplay(window_);
    const Window x = xid();
    if (!dpy || !x) return;
    XSizeHints hints{};
    hints.flags = USPosition | USSize | PMinSize | PMaxSize;
    hints.x = static_cast<int>(frame.x);
    hints.y = static_cast<int>(frame.y);
    hints.width = hints.min_width = hints.max_width = width;
    hints.height = hints.min_height = hints.max_height = height;
    XSetWMNormalHints(dpy, x, &hints);
    XMoveResizeWindow(dpy, x, static_cast<int>(frame.x), static_cast<int>(frame.y),
                      static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFlush(dpy);
}

void BlockerReturnWindow::showApp(const BlockerReturnContent& content, BrowserBounds workArea) {
    content_ = content;
    browser_ = false;
    stage_ = content.restUntil ? BlockerReturnStage::rest() : BlockerReturnStage::blocked();
    makeWindow();
    render();
    int width = 0, height = 0;
    naturalSize(width, height);
    place(BlockerReturnPlacement::centred(workArea, width, height));
    gtk_window_present(GTK_WINDOW(window_));
}

void BlockerReturnWindow::showBrowser(const BlockerReturnContent& content, BrowserBounds frame) {
    content_ = content;
    browser_ = true;
    stage_ = BlockerReturnStage::blocked();
    iconAppID_.clear();
    makeWindow();
    place(frame);
    render();
    gtk_window_present(GTK_WINDOW(window_));
}

void BlockerReturnWindow::update(const BlockerReturnContent& content, BlockerReturnStage stage) {
    content_ = content;
    stage_ = stage;
    if (!window_) return;
    render();
    if (browser_ || !frame_) return;
    const double centreX = frame_->x + frame_->width / 2;
    const double centreY = frame_->y + frame_->height / 2;
    int width = 0, height = 0;
    naturalSize(width, height);
    if (width == frame_->width && height == frame_->height) return;
    place(BlockerReturnPlacement::centred({centreX, centreY, 0, 0}, width, height));
}

void BlockerReturnWindow::redraw() {
    if (window_ && content_) update(*content_, stage_);
}

void BlockerReturnWindow::close() {
    if (window_) {
        GtkWidget* window = window_;
        window_ = nullptr;
        gtk_window_destroy(GTK_WINDOW(window));
    }
    content_.reset();
    iconAppID_.clear();
    frame_.reset();
    if (auto onClose = this->onClose) onClose();
}

void BlockerReturnWindow::holdPlace() {
    if (!window_ || !frame_ || !gtk_widget_get_mapped(window_)) return;
    if (!isVisible()) gtk_window_present(GTK_WINDOW(window_));
    Display* dpy = xDisplay(window_);
    const Window x = xid();
    if (!dpy || !x) return;
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, ignored = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (!XGetGeometry(dpy, x, &root, &ignored, &ignored, &width, &height, &border, &depth) ||
        !XTranslateCoordinates(dpy, x, root, 0, 0, &rootX, &rootY, &child))
        return;
    const auto off = [](double want, double have) { return std::abs(want - have) > 1; };
    if (off(frame_->x, rootX) || off(frame_->y, rootY) || off(frame_->width, width) ||
        off(frame_->height, height))
        place(*frame_);
}

bool BlockerReturnWindow::isVisible() const {
    if (!window_ || !gtk_widget_get_mapped(window_)) return false;
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window_));
    return !(surface && GDK_IS_TOPLEVEL(surface) &&
             (gdk_toplevel_get_state(GDK_TOPLEVEL(surface)) & GDK_TOPLEVEL_STATE_MINIMIZED));
}

}  // namespace tovren

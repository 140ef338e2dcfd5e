/*
 * Keeps at most one GTK window and builds its card anew from the stored content, stage and kind.
 * showApp and showBrowser store these, make the window if there is none, then draw, size and
 * present it. update and redraw go through rebuild, which resizes an app card around its old
 * centre. heldBy and captureDisplay take effect only if called before the showing they are meant
 * for. Signal handlers reach the object through a weak pointer, so one that fires after
 * destruction has begun does nothing.
 */
#include "blocker/host/BlockerReturnWindow.h"

#include <gtk/gtk.h>

#include <cmath>
#include <utility>

#include "blocker/host/BlockerReturnCard.h"
#include "blocker/host/BlockerReturnPlacement.h"
#include "blocker/host/BlockerReturnText.h"
#include "blocker/host/DesktopSession.h"
#include "platform/GObjectPtr.h"
#include "support/SystemTimeZone.h"

namespace tovren {

namespace {

using WeakSelf = std::weak_ptr<BlockerReturnWindow*>;

// One is allocated for each signal connection and owned by it: GLib deletes it together with the
// closure.
struct Backref {
    WeakSelf self;
    std::function<void(BlockerReturnWindow&)> work;
};

// One provider serves the whole process, so loading new CSS restyles each display it was added to.
// Without a display nothing is recorded, and a later call tries again.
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
    // Tested only after the display has been given the provider; tested earlier, a second display
    // would stay unstyled while the theme is unchanged.
    if (installedDark == dark) return;
    const std::string css = returnCardStyle(dark);
    gtk_css_provider_load_from_data(provider, css.c_str(), static_cast<gssize>(css.size()));
    installedDark = dark;
}

}  // namespace

BlockerReturnWindow::BlockerReturnWindow(std::function<BlockerTimeFormat()> timeFormat,
                                         std::function<void(BlockerReturnAction)> onAction)
    : timeFormat_(std::move(timeFormat)),
      onAction_(std::move(onAction)),
      self_(std::make_shared<BlockerReturnWindow*>(this)) {}

BlockerReturnWindow::~BlockerReturnWindow() {
    // Dropped before the window is destroyed, so that the "destroy" handler finds no object and
    // leaves the half-destroyed members alone.
    self_.reset();
    destroyWindow();
}

void BlockerReturnWindow::destroyWindow() {
    // The hold goes first, while the window it refers to still exists. window_ is then cleared
    // before GTK runs the destruction, so code called from there sees no window.
    hold_.reset();
    if (GtkWidget* window = std::exchange(window_, nullptr)) gtk_window_destroy(GTK_WINDOW(window));
}

// The icon id lasts only until close() or showBrowser() clears it, so it has to be captured again
// before the next app card.
void BlockerReturnWindow::captureDisplay(std::optional<BrowserBounds> workArea, std::string appID) {
    iconAppID_ = std::move(appID);
    displayFrame_ = workArea;
}

// An existing window is reused together with its hold, which is why a session set by heldBy()
// matters only once a new window is made.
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
    // In the capture phase the window sees a key before the focused button does; otherwise Return
    // would press that button.
    gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
    connect(keys, "key-pressed",
            G_CALLBACK(+[](GtkEventControllerKey*, guint key, guint, GdkModifierType,
                           gpointer data) -> gboolean {
                auto* ref = static_cast<Backref*>(data);
                if (key == GDK_KEY_Escape) {
                    // Held across the call: the action may close the window.
                    auto self = ref->self.lock();
                    if (self) {
                        // Copied because the locked pointer keeps only the shared cell alive, not
                        // the object: the running function must survive if the action destroys its
                        // owner.
                        auto onAction = (*self)->onAction_;
                        if (onAction) onAction(BlockerReturnAction::back);
                    }
                    return TRUE;
                }
                // TRUE swallows the three Enter keys; other keys travel on to the focused widget,
                // so Tab and Space keep working.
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
                // FALSE lets GTK go on to destroy the window, which runs the "destroy" handler
                // below. onClose has therefore run while window_ was still set, and content_ and
                // frame_ are kept, unlike in close().
                return FALSE;
            }),
            nullptr);
    connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                auto* ref = static_cast<Backref*>(data);
                if (auto self = ref->self.lock()) {
                    (*self)->hold_.reset();
                    (*self)->window_ = nullptr;
                }
            }),
            nullptr);
    // Placed again once mapped: some window managers place a new window by
    // their own rules first.
    connect(window_, "map", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                auto* ref = static_cast<Backref*>(data);
                auto self = ref->self.lock();
                if (!self) return;
                if (auto& hold = (*self)->hold_) hold->mapped();
            }),
            nullptr);
    // Realizing creates the window's surface before it is mapped, so the session can take hold of
    // it before it appears. hold_ stays null without a session or when the session gives none.
    gtk_widget_realize(window_);
    if (session_) hold_ = session_->holdCard(GTK_WINDOW(window_));
}

// Clock style, time zone and theme are asked for at each drawing, so a redraw picks up changes in
// them.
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
    // Replaces the previous card's whole widget tree, along with any focus or press in progress
    // there.
    gtk_window_set_child(GTK_WINDOW(window_), surface);
}

// The width is settled first, because wrapped text makes the height depend on it. The card's
// standard width is a lower bound: if that were 400 and the content needed at least 420, the
// result would be 420. Without a child the preset values stand.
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

// Requires window_. The size is rounded for GTK, while frame_ and the hold get the frame as given.
// Without a hold only the size is applied and the desktop chooses the position.
void BlockerReturnWindow::place(BrowserBounds frame) {
    frame_ = frame;
    const int width = static_cast<int>(std::lround(frame.width));
    const int height = static_cast<int>(std::lround(frame.height));
    gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
    // A window that can't be resized follows its content's size, so the request is what keeps it
    // from shrinking below the frame.
    gtk_widget_set_size_request(window_, width, height);
    if (hold_) hold_->place(frame);
}

void BlockerReturnWindow::showApp(const BlockerReturnContent& content, BrowserBounds workArea) {
    content_ = content;
    browser_ = false;
    stage_ = content.restUntil ? BlockerReturnStage::rest() : BlockerReturnStage::blocked();
    makeWindow();
    // Drawn before measuring, since naturalSize() measures the window's current child.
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
    // The frame is given rather than measured, so placing needn't wait for the card to be drawn.
    place(frame);
    render();
    gtk_window_present(GTK_WINDOW(window_));
}

void BlockerReturnWindow::update(const BlockerReturnContent& content, BlockerReturnStage stage) {
    // Asked each tenth of a second while a pass counts down and waits to be
    // opened: the card is built anew only when what it shows changes. A card
    // built anew under a person's press lost the click.
    if (window_ && content_ && *content_ == content && stage_ == stage) return;
    content_ = content;
    stage_ = stage;
    rebuild();
}

void BlockerReturnWindow::rebuild() {
    if (!window_) return;
    render();
    // A browser card keeps the exact frame it was given, whatever its new content would need.
    if (browser_ || !frame_) return;
    const double centreX = frame_->x + frame_->width / 2;
    const double centreY = frame_->y + frame_->height / 2;
    int width = 0, height = 0;
    naturalSize(width, height);
    if (width == frame_->width && height == frame_->height) return;
    // A zero-sized area stands for the old centre. A 400 x 280 card at (100, 200) has its centre
    // at (300, 340); grown to a height of 320 it moves to (100, 180).
    place(BlockerReturnPlacement::centred({centreX, centreY, 0, 0}, width, height));
}

// Skips the comparison in update(), which would see equal content and stage and leave a changed
// theme or clock style undrawn.
void BlockerReturnWindow::redraw() {
    if (window_ && content_) rebuild();
}

void BlockerReturnWindow::close() {
    destroyWindow();
    content_.reset();
    iconAppID_.clear();
    frame_.reset();
    // Runs last, on a copy, so the callback finds the card's state cleared and may replace
    // onClose. It is called even if no window was open.
    if (auto onClose = this->onClose) onClose();
}

void BlockerReturnWindow::holdPlace() {
    if (!window_ || !frame_ || !gtk_widget_get_mapped(window_)) return;
    if (hold_) {
        hold_->hold();
    } else if (!isVisible()) {
        // With no hold, a mapped window fails isVisible() only when minimised, and presenting it
        // is the one remedy used here.
        gtk_window_present(GTK_WINDOW(window_));
    }
}

// Format and zone are captured by value: the returned function doesn't depend on this object and
// doesn't follow later changes.
BlockerReturnText::TimeLabel BlockerReturnWindow::timeLabel() const {
    return [format = timeFormat_(), zone = systemTimeZoneName()](BlockerDate date) {
        return format.label(date, zone);
    };
}

bool BlockerReturnWindow::isVisible() const {
    if (!window_ || !gtk_widget_get_mapped(window_)) return false;
    // A minimised window can still count as mapped in GTK, so the surface's own state is asked as
    // well.
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window_));
    if (surface && GDK_IS_TOPLEVEL(surface) &&
        (gdk_toplevel_get_state(GDK_TOPLEVEL(surface)) & GDK_TOPLEVEL_STATE_MINIMIZED))
        return false;
    return !hold_ || hold_->shown();
}

}  // namespace tovren

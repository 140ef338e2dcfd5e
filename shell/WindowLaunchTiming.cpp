/*
 * Follows the window through two GTK signals: "map" leads to the surface's frame clock, and each
 * "after-paint" of that clock reports to LaunchTiming whether the window is visible, until it has
 * recorded. Both handlers hold a plain pointer to this object, so the destructor disconnects them
 * before the members go.
 */
#include "shell/WindowLaunchTiming.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include "platform/AppPaths.h"
#include "platform/InheritedDescriptors.h"
#include "platform/ProcessInfo.h"
#include "settings/AppSettings.h"
#include "shell/LaunchTiming.h"
#include "support/SerialQueue.h"

namespace tovren {

std::unique_ptr<WindowLaunchTiming> WindowLaunchTiming::start(GtkWindow* window,
                                                              const AppSettings& settings) {
    const auto started = ProcessInfo::startTime(getpid());
    if (!started) return nullptr;
    std::optional<std::filesystem::path> log;
    if (settings.flags.isolated) {
        // An isolated run without a data folder leaves the log empty and gets no timing, rather
        // than writing to the ordinary log.
        if (const auto& dataDir = settings.dataDir) log = AppPaths::agentLogFile(*dataDir);
    } else {
        log = AppPaths::agentLogFile();
    }
    if (!log) return nullptr;
    std::unique_ptr<WindowLaunchTiming> watch(new WindowLaunchTiming());
    watch->queue_ = std::make_unique<SerialQueue>("com.quelvarion.tovren.launch-timing");
    // LaunchTiming is handed the queue itself, so the queue has to be created first.
    watch->timing_ =
        std::make_unique<LaunchTiming>(*started, *log, SystemClock::shared(), *watch->queue_);
    watch->window_ = retained(window);
    // The window must not be mapped yet, or this signal waits for the next mapping. The pointer
    // stays valid when the unique_ptr is returned, since the object itself does not move.
    watch->mapHandler_ = g_signal_connect(window, "map", G_CALLBACK(mapped), watch.get());
    return watch;
}

WindowLaunchTiming::~WindowLaunchTiming() {
    stopWatchingFrames();
    if (window_ && mapHandler_) g_signal_handler_disconnect(window_.get(), mapHandler_);
}

void WindowLaunchTiming::mapped(GtkWidget* widget, void* data) {
    auto* watch = static_cast<WindowLaunchTiming*>(data);
    // A window hidden and shown again is mapped again; while its clock is still watched, a second
    // handler would report each frame twice.
    if (watch->frameClock_) return;
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(widget));
    if (!surface) return;
    watch->frameClock_ = retained(gdk_surface_get_frame_clock(surface));
    watch->afterPaintHandler_ =
        g_signal_connect(watch->frameClock_.get(), "after-paint", G_CALLBACK(afterPaint), watch);
}

void WindowLaunchTiming::afterPaint(GdkFrameClock*, void* data) {
    auto* watch = static_cast<WindowLaunchTiming*>(data);
    GtkWidget* widget = GTK_WIDGET(watch->window_.get());
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(widget));
    const bool minimized =
        surface && GDK_IS_TOPLEVEL(surface) &&
        (gdk_toplevel_get_state(GDK_TOPLEVEL(surface)) & GDK_TOPLEVEL_STATE_MINIMIZED);
    // By the first frame the web engine has opened what it keeps for itself,
    // some of it inheritable.
    closeInheritedDescriptorsOnExec();
    watch->timing_->windowShown(gtk_widget_get_mapped(widget) && !minimized);
    // A frame that did not lead to a record, such as one painted while minimized, leaves the
    // handler in place for the next.
    if (watch->timing_->recorded()) watch->stopWatchingFrames();
}

void WindowLaunchTiming::stopWatchingFrames() {
    // Disconnects before dropping the reference, which may be the last one to the clock. A
    // repeated call finds no clock and does nothing.
    if (frameClock_) g_signal_handler_disconnect(frameClock_.get(), afterPaintHandler_);
    frameClock_.reset();
    afterPaintHandler_ = 0;
}

}  // namespace tovren

#pragma once
// Launch timing over the main window: the first frame drawn while the window
// is mapped and not minimized is the moment it is visible, and LaunchTiming
// writes its one line then, on a queue of its own.
#include <memory>

#include "platform/GObjectPtr.h"

typedef struct _GdkFrameClock GdkFrameClock;
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace tovren {

struct AppSettings;
class LaunchTiming;
class SerialQueue;

class WindowLaunchTiming {
public:
    // Watches `window` from its first mapping; null when the process's start
    // or the log is unknown. The log is the run's own in a test run.
    static std::unique_ptr<WindowLaunchTiming> start(GtkWindow* window, const AppSettings& settings);
    ~WindowLaunchTiming();
    WindowLaunchTiming(const WindowLaunchTiming&) = delete;
    WindowLaunchTiming& operator=(const WindowLaunchTiming&) = delete;

private:
    WindowLaunchTiming() = default;
    static void mapped(GtkWidget* widget, void* data);
    static void afterPaint(GdkFrameClock* clock, void* data);
    void stopWatchingFrames();

    std::unique_ptr<SerialQueue> queue_;  // outlives the timing's posted work
    std::unique_ptr<LaunchTiming> timing_;
    GObjectPtr<GtkWindow> window_;
    unsigned long mapHandler_ = 0;
    GObjectPtr<GdkFrameClock> frameClock_;
    unsigned long afterPaintHandler_ = 0;
};

}  // namespace tovren

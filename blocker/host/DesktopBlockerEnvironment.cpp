#include "blocker/host/DesktopBlockerEnvironment.h"

#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include "blocker/host/BlockerReturnText.h"
#include "blocker/host/BlockerReturnWindow.h"
#include "blocker/host/BrowserTabReading.h"
#include "blocker/host/DesktopSession.h"
#include "platform/GObjectPtr.h"

namespace tovren {

namespace {

BrowserBounds bounds(const GdkRectangle& r) {
    return BrowserBounds{static_cast<double>(r.x), static_cast<double>(r.y),
                         static_cast<double>(r.width), static_cast<double>(r.height)};
}

}  // namespace

DesktopBlockerEnvironment::DesktopBlockerEnvironment(DesktopSession& desktop,
                                                     BlockerReturnWindow& window,
                                                     BrowserTabReading& tabs,
                                                     BlockerWaitSource& waits)
    : desktop_(desktop), window_(window), tabs_(tabs), waits_(waits) {}

std::vector<BlockerReturnPlacement::Screen> DesktopBlockerEnvironment::screens() {
    std::vector<BlockerReturnPlacement::Screen> result;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return result;
    GListModel* monitors = gdk_display_get_monitors(display);
    const guint count = g_list_model_get_n_items(monitors);
    for (guint i = 0; i < count; ++i) {
        GObjectPtr<GdkMonitor> monitor(
            static_cast<GdkMonitor*>(g_list_model_get_item(monitors, i)));
        GdkRectangle geometry{};
        gdk_monitor_get_geometry(monitor.get(), &geometry);
        GdkRectangle work = geometry;
        if (GDK_IS_X11_MONITOR(monitor.get())) {
            gdk_x11_monitor_get_workarea(monitor.get(), &work);
        }
        BlockerReturnPlacement::Screen screen{bounds(geometry), bounds(work)};
        // The primary monitor first: it holds the origin.
        if (geometry.x == 0 && geometry.y == 0) {
            result.insert(result.begin(), screen);
        } else {
            result.push_back(screen);
        }
    }
    return result;
}

std::uint32_t DesktopBlockerEnvironment::cardWindow() {
    if (const unsigned long xid = window_.xid()) return static_cast<std::uint32_t>(xid);
    // Under Wayland the card has no X id: the session lists it among this
    // process's windows by its title.
    if (!window_.isVisible()) return 0;
    const std::int32_t self = getpid();
    for (const auto& w : desktop_.windows()) {
        if (w.pid == self && desktop_.titleOf(w.id) == BlockerReturnText::cardLabel) return w.id;
    }
    return 0;
}

bool DesktopBlockerEnvironment::cardIsActive() {
    const std::uint32_t card = cardWindow();
    auto active = desktop_.activeWindow();
    return card != 0 && active && *active == card;
}

bool DesktopBlockerEnvironment::isReturnVisible() { return window_.isVisible(); }

std::optional<BlockerFrontmost> DesktopBlockerEnvironment::frontmost() {
    // The card is a panel over the app in front: that app is reported.
    return desktop_.frontmost(cardWindow());
}

bool DesktopBlockerEnvironment::hide(const std::string& bundleID) {
    const bool asked = desktop_.hide(bundleID);
    // A window manager may pass over the request for a window it is still
    // taking on: ask once more shortly after while the app is still in front.
    if (asked) {
        recheck_ = waits_.wait(0.3, [this, bundleID] {
            auto front = desktop_.frontmost();
            if (front && front->bundleID == bundleID) desktop_.hide(bundleID);
        });
    }
    return asked;
}

void DesktopBlockerEnvironment::activate(const std::string& bundleID) {
    desktop_.activate(bundleID);
}

void DesktopBlockerEnvironment::read(SupportedBrowser browser, std::int32_t pid,
                                     std::function<void(std::optional<BrowserTab>)> completion) {
    // The browser's window in front, so that the tab is read from it and
    // not from another of its windows.
    std::optional<BrowserFrontWindow> where;
    if (auto front = desktop_.frontWindow(cardWindow())) {
        for (const auto& w : desktop_.windows()) {
            if (w.id == *front && w.pid == pid)
                where = BrowserFrontWindow{w.bounds, desktop_.titleOf(w.id)};
        }
    }
    tabs_.read(browser, pid, where, std::move(completion));
}

std::unique_ptr<BlockerWaitToken> DesktopBlockerEnvironment::observeActivation(
    std::function<void(BlockerFrontmost)> activated) {
    return desktop_.observeActivation([this, activated](BlockerFrontmost front) {
        // The card itself coming to the front is not another app.
        if (front.pid == getpid() && cardIsActive()) return;
        activated(std::move(front));
    });
}

void DesktopBlockerEnvironment::showAppReturn(const BlockerReturnContent& content) {
    std::optional<BrowserBounds> area = window_.displayFrame();
    if (!area) {
        auto all = screens();
        area = all.empty() ? BrowserBounds{0, 0, 1440, 900} : all.front().visibleFrame;
    }
    window_.showApp(content, *area);
}

void DesktopBlockerEnvironment::showBrowserReturn(const BlockerReturnContent& content,
                                                  const BrowserTab& tab) {
    window_.showBrowser(content, tab.bounds);
}

void DesktopBlockerEnvironment::updateReturn(const BlockerReturnContent& content,
                                             BlockerReturnStage stage) {
    window_.update(content, stage);
}

void DesktopBlockerEnvironment::closeReturn() { window_.close(); }

void DesktopBlockerEnvironment::redrawReturn() { window_.redraw(); }

void DesktopBlockerEnvironment::holdReturnInPlace() { window_.holdPlace(); }

void DesktopBlockerEnvironment::captureDisplayBeforeHide(const std::string& bundleID) {
    auto front = desktop_.frontmost();
    if (!front || front->bundleID != bundleID) {
        // Not in front: leave the previous display and icon.
        return;
    }
    const auto all = screens();
    std::optional<BrowserBounds> area =
        BlockerReturnPlacement::appDisplay(front->pid, desktop_.windows(), all);
    if (!area && !all.empty()) area = all.front().visibleFrame;
    window_.captureDisplay(area, bundleID);
}

std::vector<BrowserBounds> DesktopBlockerEnvironment::displays() {
    std::vector<BrowserBounds> result;
    for (const auto& screen : screens()) result.push_back(screen.frame);
    return result;
}

}  // namespace tovren

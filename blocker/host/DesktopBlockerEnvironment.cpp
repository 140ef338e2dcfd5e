#include "blocker/host/DesktopBlockerEnvironment.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "blocker/host/BlockerReturnText.h"
#include "blocker/host/BlockerReturnWindow.h"
#include "blocker/host/BrowserTabReading.h"
#include "blocker/host/DesktopNotification.h"
#include "blocker/host/DesktopSession.h"
#include "platform/GObjectPtr.h"

namespace tovren {

namespace {

// How often a card just shown is looked for among the session's windows
// (every 0.1 s) before its placement waits for the next look.
constexpr int cardPlacementAttempts = 30;

BrowserBounds bounds(const GdkRectangle& r) {
    return BrowserBounds{static_cast<double>(r.x), static_cast<double>(r.y),
                         static_cast<double>(r.width), static_cast<double>(r.height)};
}

}  // namespace

DesktopBlockerEnvironment::DesktopBlockerEnvironment(DesktopSession& desktop,
                                                     BlockerReturnWindow& window,
                                                     BrowserTabReading& tabs,
                                                     BlockerWaitSource& waits)
    : desktop_(desktop), window_(window), tabs_(tabs), waits_(waits) {
    window_.heldBy(&desktop_);
}

DesktopBlockerEnvironment::~DesktopBlockerEnvironment() { window_.heldBy(nullptr); }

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
        const BrowserBounds frame = bounds(geometry);
        BlockerReturnPlacement::Screen screen{frame, desktop_.workArea(frame).value_or(frame)};
        // The primary monitor first: it holds the origin.
        if (geometry.x == 0 && geometry.y == 0) {
            result.insert(result.begin(), screen);
        } else {
            result.push_back(screen);
        }
    }
    return result;
}

std::optional<BlockerReturnPlacement::Window> DesktopBlockerEnvironment::cardOnSession() {
    // A card the session does not hold (Wayland): the session lists it among
    // this process's windows by its title.
    if (!window_.isVisible()) return std::nullopt;
    for (const auto& w : desktop_.windowsOf(getpid())) {
        if (desktop_.titleOf(w.id) == BlockerReturnText::cardLabel) return w;
    }
    return std::nullopt;
}

std::uint32_t DesktopBlockerEnvironment::cardWindow() {
    if (window_.held()) return window_.heldID();
    auto card = cardOnSession();
    return card ? card->id : 0;
}

void DesktopBlockerEnvironment::placeCardOnSession(int attemptsLeft) {
    // A held card is placed by its hold (X11); a Wayland client cannot
    // place its window, so the desktop is asked to once the shell shows the
    // card's window (a window placed before it is first shown is placed
    // again by the shell), and asked again until the card is where it
    // belongs.
    if (window_.held() || !window_.frame()) return;
    const BrowserBounds want = *window_.frame();
    auto card = cardOnSession();
    const auto off = [](double a, double b) { return std::abs(a - b) > 1; };
    // Listed once the desktop has taken the window in: sized, or minimised
    // (hidden away) since.
    const bool listed = card && (card->bounds.width > 0 || card->minimized);
    const bool inPlace = listed && !card->minimized && !off(want.x, card->bounds.x) &&
                         !off(want.y, card->bounds.y) && !off(want.width, card->bounds.width) &&
                         !off(want.height, card->bounds.height);
    // A card just shown is placed even where the desktop put it by itself:
    // only then does the desktop keep it above the others.
    if (inPlace && !placeShownCard_) return;
    if (listed && desktop_.placeOwnWindow(card->id, want)) placeShownCard_ = false;
    if (attemptsLeft > 0) {
        placeLater_ = waits_.wait(0.1, [this, attemptsLeft] {
            placeCardOnSession(attemptsLeft - 1);
        });
    }
}

bool DesktopBlockerEnvironment::cardIsActive() {
    const std::uint32_t card = cardWindow();
    auto active = desktop_.activeWindow();
    return card != 0 && active && *active == card;
}

bool DesktopBlockerEnvironment::isReturnVisible() {
    // A held card is shown as its hold finds it (X11). Otherwise GTK takes
    // the card as shown once it has mapped it, where the desktop may have put
    // it away or laid another window over it since: the desktop's word,
    // where it gives one, once it lists the card.
    if (!window_.isVisible()) return false;
    if (window_.held()) return true;
    const auto card = cardOnSession();
    if (!card) return true;
    return !card->minimized && desktop_.showsOwnWindow(card->id).value_or(true);
}

std::optional<BlockerFrontmost> DesktopBlockerEnvironment::frontmost() {
    // The card is a panel over the app in front: that app is reported.
    return desktop_.frontmost(cardWindow());
}

bool DesktopBlockerEnvironment::hide(const std::string& bundleID) {
    return desktop_.hide(bundleID);
}

std::unique_ptr<BlockerWaitToken> DesktopBlockerEnvironment::afterHide(std::function<void()> then) {
    return waits_.wait(0.3, std::move(then));
}

void DesktopBlockerEnvironment::activate(const std::string& bundleID) {
    desktop_.activate(bundleID);
}

void DesktopBlockerEnvironment::read(SupportedBrowser browser, std::int32_t pid,
                                     std::function<void(std::optional<BrowserTab>)> completion) {
    // The browser's window in front, so that the tab is read from it and
    // not from another of its windows.
    readIn(browser, pid, desktop_.frontWindow(cardWindow()), std::move(completion));
}

void DesktopBlockerEnvironment::readWindow(
    SupportedBrowser browser, std::int32_t pid, std::uint32_t window,
    std::function<void(std::optional<BrowserTab>)> completion) {
    readIn(browser, pid, window, std::move(completion));
}

void DesktopBlockerEnvironment::readIn(SupportedBrowser browser, std::int32_t pid,
                                       std::optional<std::uint32_t> window,
                                       std::function<void(std::optional<BrowserTab>)> completion) {
    std::optional<BrowserFrontWindow> where;
    if (window) {
        for (const auto& w : desktop_.windowsOf(pid)) {
            if (w.id == *window)
                where = BrowserFrontWindow{w.bounds, desktop_.titleOf(w.id)};
        }
    }
    if (!where || desktop_.accessiblePlacesOnScreen()) {
        tabs_.read(browser, pid, where, std::move(completion));
        return;
    }
    // Under Wayland a browser's accessible frames carry no place on the
    // screen: the frame is told by the window's title alone (Chromium marks
    // none of its frames active), and the cover takes the window's frame as
    // the session tells it.
    const BrowserBounds frame = *where->bounds;
    tabs_.read(browser, pid, BrowserFrontWindow{std::nullopt, where->title},
               [frame, completion = std::move(completion)](std::optional<BrowserTab> tab) {
                   if (tab) tab->bounds = frame;
                   completion(std::move(tab));
               });
}

std::unique_ptr<BlockerWaitToken> DesktopBlockerEnvironment::observeActivation(
    std::function<void(BlockerFrontmost)> activated) {
    return desktop_.observeActivation([this, activated](BlockerFrontmost front) {
        // The card itself coming to the front is not another app.
        if (front.pid == getpid() && cardIsActive()) return;
        activated(std::move(front));
    });
}

std::optional<std::vector<BlockerWindow>> DesktopBlockerEnvironment::shownWindows() {
    auto shown = desktop_.shownWindows();
    if (!shown) return std::nullopt;
    const std::uint32_t card = cardWindow();
    std::erase_if(*shown, [card](const BlockerWindow& w) { return card != 0 && w.id == card; });
    return shown;
}

std::optional<std::uint32_t> DesktopBlockerEnvironment::frontWindow() {
    return desktop_.frontWindow(cardWindow());
}

std::unique_ptr<BlockerWaitToken> DesktopBlockerEnvironment::observeWindows(
    std::function<void()> changed) {
    return desktop_.observeWindows(std::move(changed));
}

bool DesktopBlockerEnvironment::minimizeWindow(std::uint32_t window) {
    return desktop_.minimizeWindow(window);
}

void DesktopBlockerEnvironment::showAppReturn(const BlockerReturnContent& content) {
    std::optional<BrowserBounds> area = window_.displayFrame();
    if (!area) {
        auto all = screens();
        area = all.empty() ? BrowserBounds{0, 0, 1440, 900} : all.front().visibleFrame;
    }
    window_.showApp(content, *area);
    placeShownCard_ = true;
    placeCardOnSession(cardPlacementAttempts);
}

void DesktopBlockerEnvironment::tellRest(const BlockerReturnContent& content) {
    const auto time = window_.timeLabel();
    sendDesktopNotification("blocker-rest", BlockerReturnText::headline(content, false, time),
                            BlockerReturnText::restLine(content, time).value_or(""));
}

void DesktopBlockerEnvironment::showBrowserReturn(const BlockerReturnContent& content,
                                                  const BrowserTab& tab) {
    window_.showBrowser(content, tab.bounds);
    placeShownCard_ = true;
    placeCardOnSession(cardPlacementAttempts);
}

void DesktopBlockerEnvironment::updateReturn(const BlockerReturnContent& content,
                                             BlockerReturnStage stage) {
    window_.update(content, stage);
    placeCardOnSession(0);
}

void DesktopBlockerEnvironment::closeReturn() {
    placeLater_.reset();
    window_.close();
}

void DesktopBlockerEnvironment::redrawReturn() { window_.redraw(); }

void DesktopBlockerEnvironment::holdReturnInPlace() {
    // A card the desktop closed (its window gone while the card still has
    // its content) is shown again where it was.
    if (!window_.window() && window_.content() && window_.frame()) {
        const BlockerReturnContent content = *window_.content();
        const BrowserBounds frame = *window_.frame();
        if (window_.browser()) {
            window_.showBrowser(content, frame);
        } else {
            window_.showApp(content, frame);
        }
        placeShownCard_ = true;
        placeCardOnSession(cardPlacementAttempts);
        return;
    }
    window_.holdPlace();
    placeCardOnSession(0);
}

std::optional<bool> DesktopBlockerEnvironment::appHasWindows(const std::string& bundleID) {
    return desktop_.hasWindows(bundleID);
}

void DesktopBlockerEnvironment::captureDisplayBeforeHide(const std::string& bundleID) {
    // The app's process: the one in front, else one of a window it shows.
    std::optional<std::int32_t> pid;
    if (auto front = desktop_.frontmost(); front && front->bundleID == bundleID) pid = front->pid;
    if (auto shown = pid ? std::nullopt : desktop_.shownWindows()) {
        auto w = std::find_if(shown->begin(), shown->end(),
                              [&](const BlockerWindow& w) { return w.appID == bundleID; });
        if (w != shown->end()) pid = w->pid;
    }
    // Nowhere to be seen: leave the previous display and icon.
    if (!pid) return;
    const auto all = screens();
    std::optional<BrowserBounds> area =
        BlockerReturnPlacement::appDisplay(*pid, desktop_.windowsOf(*pid), all);
    if (!area && !all.empty()) area = all.front().visibleFrame;
    window_.captureDisplay(area, bundleID);
}

std::vector<BrowserBounds> DesktopBlockerEnvironment::displays() {
    std::vector<BrowserBounds> result;
    for (const auto& screen : screens()) result.push_back(screen.frame);
    return result;
}

}  // namespace tovren

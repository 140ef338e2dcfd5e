#include "blocker/host/wlroots/SwayDesktop.h"

#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <utility>

#include "blocker/host/DesktopObservers.h"
#include "blocker/host/WindowApps.h"
#include "blocker/host/wlroots/SwayIpc.h"
#include "support/Json.h"
#include "support/Log.h"

namespace tovren {

namespace {

using SwayViews = std::vector<SwayIpc::View>;

const SwayIpc::View* swayViewOf(const SwayViews& views, std::int64_t id) {
    for (const auto& v : views) {
        if (v.id == id) return &v;
    }
    return nullptr;
}

bool swayFrameDiffers(const BrowserBounds& a, const BrowserBounds& b) {
    const auto off = [](double x, double y) { return std::abs(x - y) > 1; };
    return off(a.x, b.x) || off(a.y, b.y) || off(a.width, b.width) || off(a.height, b.height);
}

// The windows full screen over `placed`: sway shows nothing else of their
// workspace (or of any, full screen over every output).
std::vector<std::int64_t> swayFullScreenOver(const SwayViews& views, const SwayIpc::View& placed) {
    std::vector<std::int64_t> over;
    for (const auto& other : views) {
        if (other.id == placed.id || other.inScratchpad) continue;
        if (other.fullScreen == 2 ||
            (other.fullScreen == 1 && other.visible && other.workspace == placed.workspace))
            over.push_back(other.id);
    }
    return over;
}

// The window placed at `frame` is shown there as placed: floating, sticky,
// on the workspace in view.
bool swayShownAsPlaced(const SwayIpc::View& placed, const BrowserBounds& frame) {
    return !placed.inScratchpad && placed.floating && placed.sticky && placed.visible &&
           placed.fullScreen == 0 && !swayFrameDiffers(placed.frame, frame);
}

}  // namespace

struct SwayDesktop::Impl {
    std::optional<SwayIpc> ipc;
    std::optional<SwayIpc::Events> events;
    guint watch = 0;
    guint idle = 0;
    WindowApps apps;
    // The windows hidden here, and whether each floated before.
    std::map<std::int64_t, bool> hiddenHere;
    // How often each window was shown: once when first seen, once more each
    // time it is seen out of the scratchpad after it was in there.
    struct Showing {
        bool away = false;
        std::uint64_t count = 0;
    };
    std::map<std::int64_t, Showing> showings;
    DesktopObservers observers;
    // Told of a change of the windows shown; what they are told is unused.
    DesktopObservers windowObservers;
    guint windowsIdle = 0;
    // The front window last told to the observers.
    std::optional<std::int64_t> lastFront;
    // This process's window placed last, and where.
    struct Held {
        std::int64_t id = 0;
        BrowserBounds frame;
    };
    std::optional<Held> held;
    // Looks at the placed window twice a second while it is held: sway
    // tells nothing of a window's stickiness or opacity changing.
    guint holdTimer = 0;
    static constexpr guint holdMilliseconds = 500;
    // Put back since it was last found in place, on sway's news alone.
    int unsettled = 0;
    // sway's tree as read in this turn of the main loop: the many questions
    // one change raises take one tree.
    std::optional<SwayViews> tree;
    guint forget = 0;

    ~Impl() {
        if (idle != 0) g_source_remove(idle);
        if (windowsIdle != 0) g_source_remove(windowsIdle);
        if (watch != 0) g_source_remove(watch);
        if (forget != 0) g_source_remove(forget);
        if (holdTimer != 0) g_source_remove(holdTimer);
    }

    const SwayViews& views() {
        if (!tree) {
            tree = ipc ? ipc->views().value_or(SwayViews{}) : SwayViews{};
            std::set<std::int32_t> pids;
            for (const auto& v : *tree) pids.insert(v.pid);
            apps.keepOnly(pids);
            countShowings();
            if (forget == 0) forget = g_idle_add_full(G_PRIORITY_HIGH, &Impl::forgetTree, this, nullptr);
        }
        return *tree;
    }
    static gboolean forgetTree(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->forget = 0;
        self->tree.reset();
        return G_SOURCE_REMOVE;
    }
    void countShowings() {
        std::erase_if(showings, [&](const auto& entry) { return !swayViewOf(*tree, entry.first); });
        for (const auto& v : *tree) {
            Showing& showing = showings[v.id];
            if (showing.count == 0 || (showing.away && !v.inScratchpad)) ++showing.count;
            showing.away = v.inScratchpad;
        }
    }
    // Moves one window to the scratchpad, noting how it lay.
    bool hideView(std::int64_t id, bool floating) {
        if (!command([&](const SwayIpc& ipc) { return ipc.hide(id); })) return false;
        hiddenHere[id] = floating;
        showings[id].away = true;
        if (lastFront == id) lastFront.reset();
        return true;
    }
    // A command changes the tree: it is read again.
    template <class Command>
    bool command(Command run) {
        tree.reset();
        return run(*ipc);
    }

    // The app of a window: by its process, else by its app id.
    const std::string& appOf(const SwayIpc::View& view) { return apps.appOf(view.pid, view.appID); }
    std::optional<BlockerFrontmost> app(const SwayIpc::View* view) {
        if (!view) return std::nullopt;
        std::string id = appOf(*view);
        if (id.empty()) return std::nullopt;
        return BlockerFrontmost{id, view->pid};
    }

    static gboolean readable(gint, GIOCondition condition, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        std::optional<SwayIpc::Events::Event> event;
        if (condition & G_IO_IN) event = self->events->next();
        if (!event) {
            logLine("blocker: sway's IPC connection was lost; the front app is no longer watched");
            self->watch = 0;
            self->events.reset();
            return G_SOURCE_REMOVE;
        }
        self->heard(*event);
        return G_SOURCE_CONTINUE;
    }

    void heard(const SwayIpc::Events::Event& event) {
        if (event.type == SwayIpc::workspaceEvent) {
            // Another workspace in view, or one moved to another output.
            tree.reset();
            windowsMayHaveChanged();
            return;
        }
        if (event.type != SwayIpc::windowEvent) return;
        tree.reset();
        auto told = json::parseObject(event.payload);
        if (!told) return;
        const std::string change = told->value("change", std::string());
        if (change != "mark" && change != "urgent") windowsMayHaveChanged();
        std::int64_t id = 0;
        if (const Json* container = json::member(*told, "container"); container && container->is_object())
            id = json::asIntegral(container->value("id", Json())).value_or(0);
        // The front window moved away or closed: should it be back before
        // the observers hear of it, it is news again.
        if ((change == "move" || change == "close") && lastFront == id) lastFront.reset();
        if (held && id == held->id) {
            if (change == "close") {
                letGo();
            } else if (change == "move" || change == "floating" || change == "fullscreen_mode") {
                holdPlaced();
            }
        } else if (held && change == "fullscreen_mode") {
            // Another window made full screen over the placed one.
            holdPlaced();
        }
        // A title or a mark does not change what is in front.
        if (change == "focus" || change == "close" || change == "move" || change == "floating" ||
            change == "new" || change == "fullscreen_mode")
            frontMayHaveChanged();
    }

    // Puts the window placed last back where it was placed, shown, when
    // something took it away (to the scratchpad, into the tiles, elsewhere,
    // to another workspace) and takes any window full screen over it out of
    // full screen; `looked` (the look twice a second) also makes it opaque
    // again. What sway tells puts it back at most a few times in a row
    // (sway might never take it where it belongs): then the look does.
    void holdPlaced(bool looked = false) {
        if (!held || !ipc) return;
        const SwayViews& all = views();
        const SwayIpc::View* view = swayViewOf(all, held->id);
        if (!view) {
            letGo();
            return;
        }
        const Held again = *held;
        const auto over = swayFullScreenOver(all, *view);
        if (swayShownAsPlaced(*view, again.frame) && over.empty()) {
            unsettled = 0;
            if (looked) command([&](const SwayIpc& ipc) { return ipc.makeOpaque(again.id); });
            return;
        }
        if (looked) {
            unsettled = 0;
        } else if (++unsettled > 3) {
            return;
        }
        for (const std::int64_t id : over)
            command([&](const SwayIpc& ipc) { return ipc.endFullScreen(id); });
        command([&](const SwayIpc& ipc) { return ipc.place(again.id, again.frame); });
    }
    void hold(Held placed) {
        held = placed;
        if (holdTimer == 0) holdTimer = g_timeout_add(holdMilliseconds, &Impl::holdTick, this);
    }
    void letGo() {
        held.reset();
        if (holdTimer != 0) g_source_remove(holdTimer);
        holdTimer = 0;
    }
    static gboolean holdTick(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->holdPlaced(true);
        if (self->held) return G_SOURCE_CONTINUE;
        self->holdTimer = 0;
        return G_SOURCE_REMOVE;
    }

    // Observers hear of it from an idle callback, once for a burst of events.
    void windowsMayHaveChanged() {
        if (!windowObservers.empty() && windowsIdle == 0)
            windowsIdle = g_idle_add(&Impl::idleWindowsChanged, this);
    }
    static gboolean idleWindowsChanged(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->windowsIdle = 0;
        self->windowObservers.tell(BlockerFrontmost{});
        return G_SOURCE_REMOVE;
    }
    void frontMayHaveChanged() {
        if (!observers.empty() && idle == 0) idle = g_idle_add(&Impl::idleFrontChanged, this);
    }
    // The window focused, else the one focused last that is shown, among
    // those that name an app, other than `passOver` and this process's
    // window placed last (the card, a panel over the app in front, also
    // while it closes): an app focused just before the card took the focus
    // is still in front.
    const SwayIpc::View* front(std::uint32_t passOver = 0) {
        for (const auto& v : views()) {
            if (v.id == passOver || (held && v.id == held->id) || v.inScratchpad || v.appID.empty())
                continue;
            if (v.focused || v.visible) return &v;
        }
        return nullptr;
    }
    static gboolean idleFrontChanged(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->idle = 0;
        const SwayIpc::View* front = self->front();
        const auto window = front ? std::optional(front->id) : std::nullopt;
        if (window == self->lastFront) return G_SOURCE_REMOVE;
        self->lastFront = window;
        if (auto app = self->app(front)) self->observers.tell(*app);
        return G_SOURCE_REMOVE;
    }
};

SwayDesktop::SwayDesktop(std::optional<std::string> socket,
                         std::optional<std::vector<std::string>> desktopEntryFolders)
    : impl_(std::make_unique<Impl>()) {
    impl_->apps = WindowApps(AppResolver(DesktopEntryIds::load(std::move(desktopEntryFolders))));
    auto ipc = SwayIpc::at(std::move(socket));
    auto events = ipc && ipc->views() ? ipc->subscribe({"window", "workspace"}) : std::nullopt;
    if (!events) {
        logLine("blocker: sway's IPC does not answer; apps are not hidden");
        return;
    }
    impl_->ipc = std::move(ipc);
    impl_->events = std::move(events);
    impl_->watch = g_unix_fd_add(impl_->events->fd(),
                                 GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), &Impl::readable,
                                 impl_.get());
}

SwayDesktop::~SwayDesktop() = default;

bool SwayDesktop::answersOn(std::optional<std::string> socket) {
    auto ipc = SwayIpc::at(std::move(socket));
    return ipc && ipc->views();
}

std::string SwayDesktop::name() const { return "sway"; }

DesktopAbilities SwayDesktop::abilities() {
    if (!available()) return {};
    return {.seesFrontApp = true, .hidesApps = true, .knowsWindowFrames = true,
            .placesCardOverWindows = true};
}

bool SwayDesktop::available() const { return impl_->events.has_value(); }

std::optional<BlockerFrontmost> SwayDesktop::frontmost(std::uint32_t passOver) {
    return impl_->app(impl_->front(passOver));
}

std::optional<std::uint32_t> SwayDesktop::frontWindow(std::uint32_t passOver) {
    const SwayIpc::View* front = impl_->front(passOver);
    if (!front) return std::nullopt;
    return static_cast<std::uint32_t>(front->id);
}

bool SwayDesktop::hide(const std::string& appID) {
    if (!available() || appID.empty()) return false;
    const SwayViews all = impl_->views();
    // Windows gone take their notes along.
    std::erase_if(impl_->hiddenHere, [&](const auto& entry) { return !swayViewOf(all, entry.first); });
    bool any = false;
    for (const auto& view : all) {
        if (view.inScratchpad || impl_->appOf(view) != appID) continue;
        any = impl_->hideView(view.id, view.floating) || any;
    }
    return any;
}

bool SwayDesktop::minimizeWindow(std::uint32_t window) {
    if (!available()) return false;
    const SwayIpc::View* view = swayViewOf(impl_->views(), window);
    if (!view || view->inScratchpad) return false;
    const std::int64_t id = view->id;
    const bool floating = view->floating;
    return impl_->hideView(id, floating);
}

std::optional<std::vector<BlockerWindow>> SwayDesktop::shownWindows() {
    if (!available()) return std::nullopt;
    std::vector<BlockerWindow> result;
    for (const auto& view : impl_->views()) {
        // sway's own word: on an output now, in view of its container, not
        // under another window full screen.
        if (view.inScratchpad || !view.visible) continue;
        BlockerWindow w;
        w.id = static_cast<std::uint32_t>(view.id);
        w.pid = view.pid;
        w.appID = impl_->appOf(view);
        w.title = view.title;
        w.shownCount = impl_->showings[view.id].count;
        result.push_back(std::move(w));
    }
    return result;
}

std::unique_ptr<BlockerWaitToken> SwayDesktop::observeWindows(std::function<void()> changed) {
    if (!available()) return nullptr;
    return impl_->windowObservers.add(
        [changed = std::move(changed)](const BlockerFrontmost&) { changed(); });
}

bool SwayDesktop::activate(const std::string& appID) {
    if (!available() || appID.empty()) return false;
    const SwayViews all = impl_->views();
    bool any = false;
    for (const auto& view : all) {
        auto hidden = impl_->hiddenHere.find(view.id);
        if (!view.inScratchpad || hidden == impl_->hiddenHere.end() ||
            impl_->appOf(view) != appID)
            continue;
        const bool floating = hidden->second;
        any = impl_->command([&](const SwayIpc& ipc) { return ipc.bringBack(view.id, floating); }) ||
              any;
        impl_->hiddenHere.erase(hidden);
    }
    if (any) return true;
    // The window focused last: the one the person left.
    for (const auto& view : all) {
        if (impl_->appOf(view) == appID)
            return impl_->command([&](const SwayIpc& ipc) { return ipc.focus(view.id); });
    }
    return false;
}

std::vector<BlockerReturnPlacement::Window> SwayDesktop::windows() {
    std::vector<BlockerReturnPlacement::Window> result;
    for (const auto& view : impl_->views()) {
        BlockerReturnPlacement::Window w;
        w.id = static_cast<std::uint32_t>(view.id);
        w.pid = view.pid;
        w.bounds = view.frame;
        w.minimized = view.inScratchpad;
        result.push_back(w);
    }
    return result;
}

std::optional<bool> SwayDesktop::hasWindows(const std::string& appID) {
    if (!available()) return std::nullopt;
    const SwayViews& all = impl_->views();
    return std::any_of(all.begin(), all.end(),
                       [&](const SwayIpc::View& view) { return impl_->appOf(view) == appID; });
}

std::string SwayDesktop::titleOf(std::uint32_t window) {
    const SwayIpc::View* view = swayViewOf(impl_->views(), window);
    return view ? view->title : std::string();
}

std::optional<std::uint32_t> SwayDesktop::activeWindow() {
    for (const auto& view : impl_->views()) {
        if (view.focused) return static_cast<std::uint32_t>(view.id);
    }
    return std::nullopt;
}

std::unique_ptr<BlockerWaitToken> SwayDesktop::observeActivation(
    std::function<void(BlockerFrontmost)> activated) {
    if (!available()) return DesktopObservers::none();
    if (impl_->observers.empty()) {
        const SwayIpc::View* front = impl_->front();
        impl_->lastFront = front ? std::optional(front->id) : std::nullopt;
    }
    return impl_->observers.add(std::move(activated));
}

bool SwayDesktop::placeOwnWindow(std::uint32_t window, BrowserBounds frame) {
    if (!available() || frame.width <= 0 || frame.height <= 0) return false;
    // Only a window of this process.
    const SwayIpc::View* view = swayViewOf(impl_->views(), window);
    if (!view || view->pid != getpid()) return false;
    const std::int64_t id = view->id;
    impl_->hold(Impl::Held{id, frame});
    // The card took the focus before it was known as the card: the app
    // under it is the one in front the observers last heard of.
    if (impl_->lastFront == id) {
        const SwayIpc::View* under = impl_->front();
        impl_->lastFront = under ? std::optional(under->id) : std::nullopt;
    }
    return impl_->command([&](const SwayIpc& ipc) { return ipc.place(id, frame); });
}

std::optional<bool> SwayDesktop::showsOwnWindow(std::uint32_t window) {
    if (!available()) return std::nullopt;
    const SwayViews& all = impl_->views();
    const SwayIpc::View* own = swayViewOf(all, window);
    if (!own || own->pid != getpid()) return std::nullopt;
    if (own->inScratchpad || !own->visible || !swayFullScreenOver(all, *own).empty()) return false;
    return std::none_of(all.begin(), all.end(), [&](const SwayIpc::View& other) {
        return other.id != own->id && !other.inScratchpad && other.visible &&
               other.workspace == own->workspace && other.floatingPlace > own->floatingPlace &&
               other.frame.intersects(own->frame);
    });
}

}  // namespace tovren

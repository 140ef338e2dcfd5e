/*
 * Keeps a map of the compositor's windows, fed by the listeners of the wlr foreign toplevel
 * protocol, and answers questions about the front app from it. connect() binds the manager and a
 * seat, waits for the first list of windows and attaches a GLib source that dispatches later
 * Wayland events on the main loop. Each finished batch of changes, and each closed window, may
 * schedule one idle callback, which compares the front window with the one last reported and tells
 * the observers. Hiding and activating are requests sent to the compositor; the map changes only
 * when its events come back.
 */
#include "blocker/host/wlroots/WlrootsDesktop.h"

#include <glib.h>
#include <wayland-client.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

#include "blocker/host/DesktopEntryIds.h"
#include "blocker/host/DesktopObservers.h"
#include "support/Log.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace tovren {

namespace {

// The highest version of the manager this code knows.
constexpr std::uint32_t wlrootsManagerVersion = 3;

}  // namespace

// One window as the compositor last described it. Title and app id are stored as they arrive, the
// states only count from "done" on. The handle is not freed with the struct: closed() and
// Impl::close() destroy it.
struct WlrootsToplevel {
    std::uint32_t id = 0;
    zwlr_foreign_toplevel_handle_v1* handle = nullptr;
    std::string appID;
    std::string title;
    bool activated = false;
    bool minimized = false;
    // The states of the batch not yet closed by "done".
    bool pendingActivated = false;
    bool pendingMinimized = false;
    // When it was last active (higher is later); 0: never seen active.
    std::uint64_t activeSerial = 0;
    // The desktop whose list holds it (the handle's listener data).
    void* owner = nullptr;
};

namespace {

// The GLib side of a Wayland connection: before each poll the events
// already read are dispatched and the requests flushed; when the socket is
// readable the events are read and dispatched.
struct WlrootsDisplaySource {
    // Must stay the first member: GLib allocates the whole struct through g_source_new() and
    // passes back a GSource pointer, which the callbacks cast to this type.
    GSource source;
    wl_display* display;
    GPollFD poll;
    // True from a successful wl_display_prepare_read() until the matching read or cancel. Each
    // prepare needs exactly one of the two, or other readers of the display would wait for this
    // one.
    bool reading;
    void (*lost)(void*);
    void* owner;
};

gboolean wlrootsSourcePrepare(GSource* base, gint* timeout) {
    auto* s = reinterpret_cast<WlrootsDisplaySource*>(base);
    *timeout = -1;
    if (s->reading) return FALSE;
    // Events already queued would not make the socket readable again, so TRUE goes straight to
    // dispatch rather than sleeping in the poll.
    if (wl_display_prepare_read(s->display) != 0) return TRUE;  // events wait in the queue
    s->reading = true;
    // Sent before the poll sleeps; otherwise the loop could wait for the answer to a request still
    // in the buffer.
    wl_display_flush(s->display);
    return FALSE;
}

// Settles the read that prepare announced: input is read into the queue, anything else cancels it.
// No listener runs here, that is left to dispatch. An error or hangup without input also returns
// TRUE, so that dispatch can report the loss.
gboolean wlrootsSourceCheck(GSource* base) {
    auto* s = reinterpret_cast<WlrootsDisplaySource*>(base);
    if (!s->reading) return TRUE;
    s->reading = false;
    if (s->poll.revents & G_IO_IN) {
        // A failed read leaves the connection in error, which dispatch sees.
        wl_display_read_events(s->display);
        return TRUE;
    }
    wl_display_cancel_read(s->display);
    return (s->poll.revents & (G_IO_ERR | G_IO_HUP)) != 0;
}

gboolean wlrootsSourceDispatch(GSource* base, GSourceFunc, gpointer) {
    auto* s = reinterpret_cast<WlrootsDisplaySource*>(base);
    // The pending events are dispatched first, so those that came together with a hangup still
    // reach their listeners before the connection is given up.
    if (wl_display_dispatch_pending(s->display) < 0 || (s->poll.revents & (G_IO_ERR | G_IO_HUP))) {
        s->lost(s->owner);
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

// Cancelling touches the display, so the source has to be gone before the display is disconnected;
// close() keeps to that order.
void wlrootsSourceFinalize(GSource* base) {
    auto* s = reinterpret_cast<WlrootsDisplaySource*>(base);
    if (s->reading) wl_display_cancel_read(s->display);
    s->reading = false;
}

GSourceFuncs wlrootsSourceFuncs = {wlrootsSourcePrepare,
                                   wlrootsSourceCheck,
                                   wlrootsSourceDispatch,
                                   wlrootsSourceFinalize,
                                   nullptr,
                                   nullptr};

}  // namespace

// Its address is given to the Wayland listeners, the source and the idle callback, so it must not
// move while they live; the desktop holds it by pointer.
struct WlrootsDesktop::Impl {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    zwlr_foreign_toplevel_manager_v1* manager = nullptr;
    wl_seat* seat = nullptr;
    GSource* source = nullptr;
    DesktopEntryIds entries;
    std::map<std::uint32_t, WlrootsToplevel> toplevels;
    // Starts at 1 because 0 stands for "no window" when front() is told what to pass over.
    std::uint32_t nextID = 1;
    // Starts at 1 because an activeSerial of 0 marks a window never seen active.
    std::uint64_t nextActiveSerial = 1;
    DesktopObservers observers;
    guint idle = 0;
    // The front window last reported to the observers.
    std::optional<std::uint32_t> lastFront;

    ~Impl() { close(); }

    // The callbacks go first, so none runs on half-closed state, then the proxies, and the display
    // they belong to last. Each pointer is cleared as it is released, so a second call does
    // nothing: the constructor calls this after a failed connect and the destructor calls it
    // again.
    void close() {
        if (idle != 0) g_source_remove(std::exchange(idle, 0));
        if (source) {
            g_source_destroy(source);
            g_source_unref(std::exchange(source, nullptr));
        }
        for (auto& [id, toplevel] : toplevels) {
            if (toplevel.handle) zwlr_foreign_toplevel_handle_v1_destroy(toplevel.handle);
        }
        toplevels.clear();
        if (manager) {
            // The compositor answers "finished"; the proxy itself goes now.
            zwlr_foreign_toplevel_manager_v1_stop(manager);
            zwlr_foreign_toplevel_manager_v1_destroy(std::exchange(manager, nullptr));
        }
        if (seat) wl_seat_destroy(std::exchange(seat, nullptr));
        if (registry) wl_registry_destroy(std::exchange(registry, nullptr));
        if (display) {
            // Disconnecting does not send what is still buffered, so the stop and destroy requests
            // are flushed first.
            wl_display_flush(display);
            wl_display_disconnect(std::exchange(display, nullptr));
        }
    }

    // Runs inside the source's own dispatch. GLib holds a reference of its own until that returns,
    // so only ours is dropped, and clearing the pointer keeps close() from destroying the source
    // again.
    static void lostConnection(void* data) {
        auto* self = static_cast<Impl*>(data);
        logLine("blocker: the Wayland connection was lost; the front app is no longer watched");
        // The source removes itself; the rest goes with the desktop.
        g_source_unref(std::exchange(self->source, nullptr));
        // With the map empty, front(), windows() and eachOf() find nothing from now on.
        self->toplevels.clear();
    }

    static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                       std::uint32_t version) {
        auto* self = static_cast<Impl*>(data);
        if (std::strcmp(interface, zwlr_foreign_toplevel_manager_v1_interface.name) == 0 &&
            !self->manager) {
            // Binds the lower of the two versions: an offer of 2 gives 2, an offer of 5 gives 3.
            // Asking for more than is offered is a protocol error, and a newer version could send
            // events that the listener has no entry for.
            self->manager = static_cast<zwlr_foreign_toplevel_manager_v1*>(
                wl_registry_bind(registry, name, &zwlr_foreign_toplevel_manager_v1_interface,
                                 std::min(version, wlrootsManagerVersion)));
            zwlr_foreign_toplevel_manager_v1_add_listener(self->manager, &managerListener, self);
        } else if (std::strcmp(interface, wl_seat_interface.name) == 0 && !self->seat) {
            self->seat =
                static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
        }
    }
    // Does nothing but has to exist, since libwayland aborts when an event arrives for a null
    // listener entry; the other empty handlers below are there for the same reason.
    static void globalRemove(void*, wl_registry*, std::uint32_t) {}
    static constexpr wl_registry_listener registryListener = {&Impl::global, &Impl::globalRemove};

    // The entry starts without app id and title, which come as later events; front() passes it
    // over until it has an app id. Ids count up and do not fill the gaps left by closed windows.
    static void toplevelCreated(void* data, zwlr_foreign_toplevel_manager_v1*,
                                zwlr_foreign_toplevel_handle_v1* handle) {
        auto* self = static_cast<Impl*>(data);
        const std::uint32_t id = self->nextID++;
        WlrootsToplevel& toplevel = self->toplevels[id];
        toplevel.id = id;
        toplevel.handle = handle;
        toplevel.owner = self;
        // Entries of a map stay where they are until erased.
        zwlr_foreign_toplevel_handle_v1_add_listener(handle, &handleListener, &toplevel);
    }
    // After this available() is false and hide() and activate() return false, while the windows
    // already known stay listed.
    static void managerFinished(void* data, zwlr_foreign_toplevel_manager_v1* manager) {
        auto* self = static_cast<Impl*>(data);
        if (self->manager == manager) {
            zwlr_foreign_toplevel_manager_v1_destroy(std::exchange(self->manager, nullptr));
        }
    }
    static constexpr zwlr_foreign_toplevel_manager_v1_listener managerListener = {
        &Impl::toplevelCreated, &Impl::managerFinished};

    static void title(void* data, zwlr_foreign_toplevel_handle_v1*, const char* value) {
        static_cast<WlrootsToplevel*>(data)->title = value ? value : "";
    }
    static void appID(void* data, zwlr_foreign_toplevel_handle_v1*, const char* value) {
        static_cast<WlrootsToplevel*>(data)->appID = value ? value : "";
    }
    static void outputEnter(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
    static void outputLeave(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
    static void state(void* data, zwlr_foreign_toplevel_handle_v1*, wl_array* states) {
        auto* t = static_cast<WlrootsToplevel*>(data);
        // Each event carries the full set of states, so one that is not listed has ended; an empty
        // array clears both.
        t->pendingActivated = false;
        t->pendingMinimized = false;
        const auto* values = static_cast<const std::uint32_t*>(states->data);
        // The array's size is in bytes: 8 bytes hold two states.
        for (std::size_t i = 0; i < states->size / sizeof(std::uint32_t); ++i) {
            if (values[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED)
                t->pendingActivated = true;
            if (values[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_MINIMIZED)
                t->pendingMinimized = true;
        }
    }
    static void done(void* data, zwlr_foreign_toplevel_handle_v1*) {
        auto* t = static_cast<WlrootsToplevel*>(data);
        auto* self = static_cast<Impl*>(t->owner);
        // Only the step from inactive to active takes a new serial. If A becomes active (1), then
        // B (2), a new title for B leaves it at 2, and going back to A gives A 3.
        if (t->pendingActivated && !t->activated) t->activeSerial = self->nextActiveSerial++;
        // The pending flags are not reset here, so a batch without a state event, such as a mere
        // change of title, keeps the states as they were.
        t->activated = t->pendingActivated;
        t->minimized = t->pendingMinimized;
        self->frontMayHaveChanged();
    }
    static void closed(void* data, zwlr_foreign_toplevel_handle_v1* handle) {
        auto* t = static_cast<WlrootsToplevel*>(data);
        auto* self = static_cast<Impl*>(t->owner);
        // Frees the struct that `t` points to, so the owner is read before and the handle is taken
        // from the argument.
        self->toplevels.erase(t->id);
        zwlr_foreign_toplevel_handle_v1_destroy(handle);
        self->frontMayHaveChanged();
    }
    static void parent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}
    static constexpr zwlr_foreign_toplevel_handle_v1_listener handleListener = {
        &Impl::title, &Impl::appID, &Impl::outputEnter, &Impl::outputLeave,
        &Impl::state, &Impl::done,  &Impl::closed,      &Impl::parent};

    // Observers hear of it from an idle callback, never from inside the
    // dispatch of Wayland events.
    void frontMayHaveChanged() {
        // At most one callback waits at a time, so a burst of ten batches ends in a single
        // comparison; without observers none is scheduled.
        if (!observers.empty() && idle == 0) idle = g_idle_add(&Impl::idleFrontChanged, this);
    }
    static gboolean idleFrontChanged(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // The id is spent once this returns. Clearing it first lets the next change schedule a new
        // callback and keeps close() from removing a source that is gone.
        self->idle = 0;
        auto window = self->front(0);
        // Windows are compared, not apps, so changing between two windows of one app is told
        // again. A change undone before the callback runs is not told.
        if (window == self->lastFront) return G_SOURCE_REMOVE;
        // Remembered even when no app can be told, so a window that comes back to the front after
        // that is reported anew.
        self->lastFront = window;
        if (auto app = self->app(window)) self->observers.tell(*app);
        return G_SOURCE_REMOVE;
    }

    // An active window wins at once; otherwise the one with the highest serial does. With window 1
    // at serial 4, window 2 at 7 and window 3 active, front(0) gives 3 and front(3) gives 2, or 1
    // if 2 is minimised. Windows never seen active are not considered.
    std::optional<std::uint32_t> front(std::uint32_t passOver) {
        const WlrootsToplevel* best = nullptr;
        for (const auto& [id, t] : toplevels) {
            if (id == passOver || t.minimized || t.appID.empty()) continue;
            if (t.activated) return id;
            if (t.activeSerial != 0 && (!best || t.activeSerial > best->activeSerial)) best = &t;
        }
        if (best) return best->id;
        return std::nullopt;
    }

    // Can be empty although there is a front window, namely when its app id resolves to nothing;
    // frontWindow() still gives that window's id.
    std::optional<BlockerFrontmost> app(std::optional<std::uint32_t> window) {
        if (!window) return std::nullopt;
        auto found = toplevels.find(*window);
        if (found == toplevels.end()) return std::nullopt;
        std::string id = entries.resolve(found->second.appID);
        if (id.empty()) return std::nullopt;
        // The protocol does not tell the process.
        return BlockerFrontmost{id, 0};
    }

    // Without a name libwayland picks the display from the environment. On false, whatever was
    // opened stays in the members for the caller to close().
    bool connect(const std::optional<std::string>& name) {
        display = wl_display_connect(name ? name->c_str() : nullptr);
        if (!display) return false;
        registry = wl_display_get_registry(display);
        wl_registry_add_listener(registry, &registryListener, this);
        // The globals, then the windows the manager lists at once.
        if (wl_display_roundtrip(display) < 0) return false;
        if (!manager) return false;
        // The manager is bound by a callback during the first round trip, so its windows can only
        // be relied on after a second one.
        if (wl_display_roundtrip(display) < 0) return false;
        auto* s = reinterpret_cast<WlrootsDisplaySource*>(
            g_source_new(&wlrootsSourceFuncs, sizeof(WlrootsDisplaySource)));
        s->display = display;
        s->poll = GPollFD{wl_display_get_fd(display), G_IO_IN | G_IO_ERR | G_IO_HUP, 0};
        s->reading = false;
        s->lost = &Impl::lostConnection;
        s->owner = this;
        // GLib keeps this pointer and writes revents through it, which is why the poll record
        // lives inside the source itself.
        g_source_add_poll(&s->source, &s->poll);
        g_source_set_name(&s->source, "tovren-wayland-toplevels");
        // Attaching to the default main context adds GLib's own reference to ours, hence both the
        // destroy and the unref in close().
        g_source_attach(&s->source, nullptr);
        source = &s->source;
        return true;
    }

    // Compares resolved ids, so `appID` has to be in the form that frontmost() gives. The action
    // must not add or erase windows, as the map is being walked. True means that a window matched,
    // not that the compositor did what was asked.
    template <class Action>
    bool eachOf(const std::string& appID, Action action) {
        if (!manager || appID.empty()) return false;
        bool any = false;
        for (auto& [id, t] : toplevels) {
            if (t.handle && entries.resolve(t.appID) == appID) {
                action(t);
                any = true;
            }
        }
        if (any) wl_display_flush(display);
        return any;
    }
};

WlrootsDesktop::WlrootsDesktop(std::optional<std::string> display,
                               std::optional<std::vector<std::string>> desktopEntryFolders)
    : impl_(std::make_unique<Impl>()) {
    impl_->entries = DesktopEntryIds::load(std::move(desktopEntryFolders));
    if (!impl_->connect(display)) {
        // Read before close() clears it: the display pointer tells whether there was a connection
        // at all.
        logLine(impl_->display
                    ? "blocker: the Wayland compositor offers no list of windows "
                      "(zwlr_foreign_toplevel_manager_v1); apps are not hidden"
                    : "blocker: cannot connect to the Wayland display; apps are not hidden");
        // Undoes a half-made connection. The object stays usable with no manager and no windows,
        // so available() is false and the lists are empty.
        impl_->close();
    }
}

WlrootsDesktop::~WlrootsDesktop() = default;

bool WlrootsDesktop::offeredOn(std::optional<std::string> display) {
    wl_display* connection = wl_display_connect(display ? display->c_str() : nullptr);
    if (!connection) return false;
    bool offered = false;
    wl_registry* registry = wl_display_get_registry(connection);
    static constexpr wl_registry_listener listener = {
        [](void* data, wl_registry*, std::uint32_t, const char* interface, std::uint32_t) {
            if (std::strcmp(interface, zwlr_foreign_toplevel_manager_v1_interface.name) == 0)
                *static_cast<bool*>(data) = true;
        },
        [](void*, wl_registry*, std::uint32_t) {}};
    wl_registry_add_listener(registry, &listener, &offered);
    // One round trip is enough, since the compositor announces its globals before it answers the
    // sync. Nothing is bound, and `offered` outlives the registry that writes to it.
    wl_display_roundtrip(connection);
    wl_registry_destroy(registry);
    wl_display_disconnect(connection);
    return offered;
}

std::string WlrootsDesktop::name() const { return "wlroots"; }

DesktopAbilities WlrootsDesktop::abilities() {
    if (!available()) return {};
    return {.seesFrontApp = true,
            .hidesApps = true,
            .knowsWindowFrames = false,
            .placesCardOverWindows = false};
}

bool WlrootsDesktop::available() const { return impl_->manager != nullptr; }

std::optional<BlockerFrontmost> WlrootsDesktop::frontmost(std::uint32_t passOver) {
    return impl_->app(impl_->front(passOver));
}

std::optional<std::uint32_t> WlrootsDesktop::frontWindow(std::uint32_t passOver) {
    return impl_->front(passOver);
}

// Asks for each of the app's windows to be minimised; their `minimized` flags follow only with the
// compositor's next state events.
bool WlrootsDesktop::hide(const std::string& appID) {
    return impl_->eachOf(
        appID, [](WlrootsToplevel& t) { zwlr_foreign_toplevel_handle_v1_set_minimized(t.handle); });
}

bool WlrootsDesktop::activate(const std::string& appID) {
    // The activate request has to name a seat, so without one there is nothing to send.
    if (!impl_->seat) return false;
    // The window active last: the one the person left.
    WlrootsToplevel* best = nullptr;
    // Used here only to search, nothing is sent from the action. Unlike in front(), minimised and
    // never active windows count: serials 0, 5, 3 pick the 5, and if all are 0 the first match
    // stays.
    impl_->eachOf(appID, [&](WlrootsToplevel& t) {
        if (!best || t.activeSerial > best->activeSerial) best = &t;
    });
    if (!best) return false;
    zwlr_foreign_toplevel_handle_v1_activate(best->handle, impl_->seat);
    // The flush in eachOf() came before this request, so it needs one of its own to leave at once.
    wl_display_flush(impl_->display);
    return true;
}

std::vector<BlockerReturnPlacement::Window> WlrootsDesktop::windows() {
    std::vector<BlockerReturnPlacement::Window> result;
    for (const auto& [id, t] : impl_->toplevels) {
        BlockerReturnPlacement::Window w;
        w.id = id;
        w.minimized = t.minimized;
        result.push_back(w);
    }
    // The highest serial first; windows never active share 0 and end up last, in order of id. The
    // lookups with [] insert nothing, as the ids were just taken from the map.
    std::stable_sort(result.begin(), result.end(), [this](const auto& a, const auto& b) {
        return impl_->toplevels[a.id].activeSerial > impl_->toplevels[b.id].activeSerial;
    });
    return result;
}

std::string WlrootsDesktop::titleOf(std::uint32_t window) {
    auto found = impl_->toplevels.find(window);
    return found == impl_->toplevels.end() ? std::string() : found->second.title;
}

// Takes the compositor's word as it stands: unlike front(), it does not skip a window without an
// app id and does not fall back to one active earlier.
std::optional<std::uint32_t> WlrootsDesktop::activeWindow() {
    for (const auto& [id, t] : impl_->toplevels) {
        if (t.activated) return id;
    }
    return std::nullopt;
}

std::unique_ptr<BlockerWaitToken> WlrootsDesktop::observeActivation(
    std::function<void(BlockerFrontmost)> activated) {
    if (!available()) return DesktopObservers::none();
    // While nobody observes, lastFront is not kept up to date. Setting it for the first observer
    // means that only later changes are told, not the window already in front.
    if (impl_->observers.empty()) impl_->lastFront = impl_->front(0);
    return impl_->observers.add(std::move(activated));
}

}  // namespace tovren

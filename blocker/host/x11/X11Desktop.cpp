#include "blocker/host/x11/X11Desktop.h"

#include <glib-unix.h>
#include <glib.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "support/Log.h"

namespace tovren {

namespace {

struct Free {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using XcbReply = std::unique_ptr<T, Free>;

// A Wayland session, or no X display at all. Under Wayland the X server
// (Xwayland) sees only the few X11 apps, so nothing is judged from it.
bool waylandSession() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    const char* display = std::getenv("DISPLAY");
    return (type && std::strcmp(type, "wayland") == 0) || !(display && *display);
}

}  // namespace

struct X11Desktop::Impl {
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;
    std::map<std::string, xcb_atom_t> atoms;
    DesktopEntryIds entries;
    // Observers of activation changes, by key.
    std::map<int, std::function<void(BlockerFrontmost)>> observers;
    int nextObserver = 0;
    guint source = 0;
    guint idle = 0;
    // The front window last seen, with its process: the X server hands a
    // new client the ids of one that just went, so a window id alone may
    // name another window than before.
    std::optional<std::pair<xcb_window_t, uint32_t>> lastFront;

    std::optional<std::pair<xcb_window_t, uint32_t>> frontWithProcess() {
        auto window = frontWindow(0);
        if (!window) return std::nullopt;
        auto pid = cardinals(*window, "_NET_WM_PID", XCB_ATOM_CARDINAL);
        return std::make_pair(*window, pid.empty() ? 0u : pid[0]);
    }

    xcb_atom_t atom(const char* name) {
        auto found = atoms.find(name);
        if (found != atoms.end()) return found->second;
        auto cookie =
            xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name);
        XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection, cookie, nullptr));
        const xcb_atom_t value = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        atoms.emplace(name, value);
        return value;
    }

    XcbReply<xcb_get_property_reply_t> property(xcb_window_t window, const char* name,
                                                xcb_atom_t type, uint32_t length = 4096) {
        auto cookie = xcb_get_property(connection, 0, window, atom(name), type, 0, length);
        XcbReply<xcb_get_property_reply_t> reply(
            xcb_get_property_reply(connection, cookie, nullptr));
        // Waiting for the reply may have queued events the socket no longer
        // signals.
        takeEvents(false);
        if (reply && reply->type == XCB_ATOM_NONE) reply.reset();
        return reply;
    }

    std::vector<uint32_t> cardinals(xcb_window_t window, const char* name, xcb_atom_t type) {
        auto reply = property(window, name, type);
        if (!reply || reply->format != 32) return {};
        auto* data = static_cast<uint32_t*>(xcb_get_property_value(reply.get()));
        return std::vector<uint32_t>(data, data + xcb_get_property_value_length(reply.get()) / 4);
    }

    std::string text(xcb_window_t window, const char* name, xcb_atom_t type) {
        auto reply = property(window, name, type);
        if (!reply || reply->format != 8) return {};
        auto* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
        return std::string(data,
                           static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
    }

    // Takes the events out of the connection's queue (reading the socket
    // too when `read`); a change of the active window is acted on from an
    // idle callback, never in the middle of a request.
    void takeEvents(bool read) {
        while (xcb_generic_event_t* event =
                   read ? xcb_poll_for_event(connection) : xcb_poll_for_queued_event(connection)) {
            if ((event->response_type & ~0x80) == XCB_PROPERTY_NOTIFY) {
                auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(event);
                // A window that never takes focus comes to the front only
                // in the stacking order.
                const bool front = notify->atom == atoms["_NET_ACTIVE_WINDOW"] ||
                                   notify->atom == atoms["_NET_CLIENT_LIST_STACKING"];
                if (front && source != 0 && idle == 0) {
                    idle = g_idle_add(&Impl::idleActiveChanged, this);
                }
            }
            std::free(event);
        }
    }

    static gboolean idleActiveChanged(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->idle = 0;
        self->activeChanged();
        return G_SOURCE_REMOVE;
    }

    static gboolean events(gint, GIOCondition, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->takeEvents(true);
        if (xcb_connection_has_error(self->connection)) {
            logLine("blocker: the X connection was lost; the front app is no longer watched");
            self->source = 0;
            return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
    }

    std::optional<xcb_window_t> active() {
        auto values = cardinals(root, "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW);
        if (values.empty() || values[0] == 0) return std::nullopt;
        return values[0];
    }

    // An application window (not a dock, menu or desktop).
    bool ordinary(xcb_window_t window) {
        auto types = cardinals(window, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM);
        return types.empty() ||
               std::find(types.begin(), types.end(), atom("_NET_WM_WINDOW_TYPE_NORMAL")) !=
                   types.end() ||
               std::find(types.begin(), types.end(), atom("_NET_WM_WINDOW_TYPE_DIALOG")) !=
                   types.end();
    }

    bool minimized(xcb_window_t window) {
        auto states = cardinals(window, "_NET_WM_STATE", XCB_ATOM_ATOM);
        return std::find(states.begin(), states.end(), atom("_NET_WM_STATE_HIDDEN")) !=
               states.end();
    }

    // The window in front: the top of the stacking order among the
    // ordinary windows shown, which is what a person sees. The active
    // window alone misses windows that never take the keyboard (WM_HINTS
    // input false) and, after a window closes, may be one left beneath
    // another. `passOver` (the return card) is looked through, and so is a
    // window no app can be named for: it tells nothing about the front app.
    std::optional<xcb_window_t> frontWindow(xcb_window_t passOver) {
        auto stacking = cardinals(root, "_NET_CLIENT_LIST_STACKING", XCB_ATOM_WINDOW);
        for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {
            if (*it == passOver || !ordinary(*it) || minimized(*it)) continue;
            if (owner->appIDOf(*it).empty()) continue;
            return *it;
        }
        // A window manager may name a new window active before it lists it.
        auto current = active();
        if (current == passOver) return std::nullopt;
        return current;
    }

    void activeChanged();
    std::optional<BlockerFrontmost> front(X11Desktop& desktop, xcb_window_t passOver);
    X11Desktop* owner = nullptr;
};

X11Desktop::X11Desktop(std::optional<std::vector<std::string>> desktopEntryFolders)
    : impl_(std::make_unique<Impl>()) {
    impl_->owner = this;
    if (waylandSession()) {
        // Said once per run, however often blocking starts.
        static bool said = false;
        if (std::exchange(said, true)) return;
        logLine(
            "blocker: no X11 display: other apps cannot be seen or hidden here (Wayland "
            "lets no ordinary app do that); sites in browsers are not covered either");
        return;
    }
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        logLine("blocker: cannot connect to the X display; apps are not hidden");
        return;
    }
    impl_->connection = connection;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    impl_->root = it.data->root;
    impl_->entries = DesktopEntryIds::load(std::move(desktopEntryFolders));
}

X11Desktop::~X11Desktop() {
    if (impl_->source != 0) g_source_remove(impl_->source);
    if (impl_->idle != 0) g_source_remove(impl_->idle);
    if (impl_->connection) xcb_disconnect(impl_->connection);
}

std::string X11Desktop::name() const { return "x11"; }

DesktopAbilities X11Desktop::abilities() {
    if (!hasWindowManager()) return {};
    return {.seesFrontApp = true,
            .hidesApps = true,
            .knowsWindowFrames = true,
            .placesCardOverWindows = true};
}

bool X11Desktop::available() const { return impl_->connection != nullptr; }

bool X11Desktop::hasWindowManager() {
    if (!impl_->connection) return false;
    return !impl_->cardinals(impl_->root, "_NET_SUPPORTING_WM_CHECK", XCB_ATOM_WINDOW).empty();
}

std::string X11Desktop::resolveAppID(const std::string& gtkApplicationID,
                                     const std::string& wmInstance, const std::string& wmClass,
                                     const DesktopEntryIds& entries) {
    for (const std::string* candidate : {&gtkApplicationID, &wmClass, &wmInstance}) {
        if (candidate->empty()) continue;
        if (auto found = entries.find(*candidate)) return *found;
    }
    // No installed entry: the application id, else the class as it is.
    if (!gtkApplicationID.empty()) return gtkApplicationID;
    return !wmClass.empty() ? wmClass : wmInstance;
}

std::string X11Desktop::resolveAppID(const std::string& gtkApplicationID,
                                     const std::string& wmInstance, const std::string& wmClass,
                                     const std::map<std::string, std::string>& idsByLowerName,
                                     const std::map<std::string, std::string>& idsByLowerWMClass) {
    return resolveAppID(gtkApplicationID, wmInstance, wmClass,
                        DesktopEntryIds(idsByLowerName, idsByLowerWMClass));
}

std::string X11Desktop::appIDOf(std::uint32_t window) {
    if (!impl_->connection) return {};
    const std::string gtkID = impl_->text(window, "_GTK_APPLICATION_ID", XCB_ATOM_ANY);
    const std::string wmClass = impl_->text(window, "WM_CLASS", XCB_ATOM_STRING);
    // WM_CLASS holds two texts, each ended by a NUL: instance then class.
    std::string instance, klass;
    if (auto nul = wmClass.find('\0'); nul != std::string::npos) {
        instance = wmClass.substr(0, nul);
        klass = wmClass.substr(nul + 1);
        if (auto end = klass.find('\0'); end != std::string::npos) klass.resize(end);
    } else {
        instance = wmClass;
    }
    return resolveAppID(gtkID, instance, klass, impl_->entries);
}

std::string X11Desktop::titleOf(std::uint32_t window) {
    if (!impl_->connection) return {};
    std::string title = impl_->text(window, "_NET_WM_NAME", impl_->atom("UTF8_STRING"));
    return title.empty() ? impl_->text(window, "WM_NAME", XCB_ATOM_STRING) : title;
}

std::optional<std::uint32_t> X11Desktop::activeWindow() {
    if (!impl_->connection) return std::nullopt;
    return impl_->active();
}

std::optional<std::uint32_t> X11Desktop::frontWindow(std::uint32_t passOver) {
    if (!impl_->connection) return std::nullopt;
    return impl_->frontWindow(passOver);
}

std::optional<BlockerFrontmost> X11Desktop::Impl::front(X11Desktop& desktop,
                                                        xcb_window_t passOver) {
    auto window = frontWindow(passOver);
    if (!window) return std::nullopt;
    auto pid = cardinals(*window, "_NET_WM_PID", XCB_ATOM_CARDINAL);
    std::string id = desktop.appIDOf(*window);
    if (id.empty()) return std::nullopt;
    return BlockerFrontmost{std::move(id), pid.empty() ? 0 : static_cast<std::int32_t>(pid[0])};
}

std::optional<BlockerFrontmost> X11Desktop::frontmost(std::uint32_t passOver) {
    if (!impl_->connection) return std::nullopt;
    return impl_->front(*this, passOver);
}

void X11Desktop::Impl::activeChanged() {
    auto window = frontWithProcess();
    if (window == lastFront) return;
    lastFront = window;
    auto app = front(*owner, 0);
    if (!app) return;
    // An observer may drop itself (or the others) while being told.
    auto current = observers;
    for (auto& [key, observer] : current) {
        if (observers.contains(key)) observer(*app);
    }
}

bool X11Desktop::hide(const std::string& appID) {
    if (!impl_->connection || appID.empty()) return false;
    bool any = false;
    // The window manager may name a new window active before it lists it.
    auto windows = impl_->cardinals(impl_->root, "_NET_CLIENT_LIST_STACKING", XCB_ATOM_WINDOW);
    if (auto active = impl_->active();
        active && std::find(windows.begin(), windows.end(), *active) == windows.end()) {
        windows.push_back(*active);
    }
    for (uint32_t window : windows) {
        if (appIDOf(window) != appID) continue;
        // ICCCM iconify: a WM_CHANGE_STATE client message to the root.
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = impl_->atom("WM_CHANGE_STATE");
        message.data.data32[0] = 3;  // IconicState
        xcb_send_event(impl_->connection, 0, impl_->root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&message));
        any = true;
    }
    xcb_flush(impl_->connection);
    return any;
}

bool X11Desktop::activate(const std::string& appID) {
    if (!impl_->connection) return false;
    auto stacking = impl_->cardinals(impl_->root, "_NET_CLIENT_LIST_STACKING", XCB_ATOM_WINDOW);
    for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {
        if (appIDOf(*it) != appID) continue;
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = *it;
        message.type = impl_->atom("_NET_ACTIVE_WINDOW");
        message.data.data32[0] = 2;  // from a pager: the window manager obeys
        message.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(impl_->connection, 0, impl_->root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&message));
        xcb_flush(impl_->connection);
        return true;
    }
    return false;
}

std::vector<BlockerReturnPlacement::Window> X11Desktop::windows() {
    std::vector<BlockerReturnPlacement::Window> result;
    if (!impl_->connection) return result;
    auto stacking = impl_->cardinals(impl_->root, "_NET_CLIENT_LIST_STACKING", XCB_ATOM_WINDOW);
    for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {
        BlockerReturnPlacement::Window w;
        w.id = *it;
        auto pid = impl_->cardinals(*it, "_NET_WM_PID", XCB_ATOM_CARDINAL);
        w.pid = pid.empty() ? 0 : static_cast<std::int32_t>(pid[0]);
        w.ordinary = impl_->ordinary(*it);
        w.minimized = impl_->minimized(*it);
        auto geometry = xcb_get_geometry(impl_->connection, *it);
        XcbReply<xcb_get_geometry_reply_t> g(
            xcb_get_geometry_reply(impl_->connection, geometry, nullptr));
        if (!g) continue;
        auto translate = xcb_translate_coordinates(impl_->connection, *it, impl_->root, 0, 0);
        XcbReply<xcb_translate_coordinates_reply_t> t(
            xcb_translate_coordinates_reply(impl_->connection, translate, nullptr));
        if (!t) continue;
        w.bounds = BrowserBounds{static_cast<double>(t->dst_x), static_cast<double>(t->dst_y),
                                 static_cast<double>(g->width), static_cast<double>(g->height)};
        result.push_back(w);
    }
    return result;
}

namespace {

class ObserverToken final : public BlockerWaitToken {
public:
    ObserverToken(std::function<void()> drop) : drop_(std::move(drop)) {}
    ~ObserverToken() override { cancel(); }
    void cancel() override {
        if (auto drop = std::exchange(drop_, nullptr)) drop();
    }

private:
    std::function<void()> drop_;
};

}  // namespace

std::unique_ptr<BlockerWaitToken> X11Desktop::observeActivation(
    std::function<void(BlockerFrontmost)> activated) {
    if (!impl_->connection) return std::make_unique<ObserverToken>(nullptr);
    if (impl_->source == 0) {
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(impl_->connection, impl_->root, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(impl_->connection);
        impl_->atom("_NET_ACTIVE_WINDOW");
        impl_->atom("_NET_CLIENT_LIST_STACKING");
        impl_->lastFront = impl_->frontWithProcess();
        impl_->source = g_unix_fd_add(xcb_get_file_descriptor(impl_->connection), G_IO_IN,
                                      &Impl::events, impl_.get());
    }
    const int key = impl_->nextObserver++;
    impl_->observers.emplace(key, std::move(activated));
    Impl* impl = impl_.get();
    return std::make_unique<ObserverToken>([impl, key] { impl->observers.erase(key); });
}

}  // namespace tovren

#include "blocker/host/x11/X11Desktop.h"

#include <glib-unix.h>
#include <glib.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "blocker/host/x11/X11CardHold.h"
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

// The atoms whose change on the root may bring another window to the front:
// the active window, the stacking order (a window that never takes focus
// comes to the front only there), the desktop in view and the windows there
// are.
constexpr const char* frontAtoms[] = {"_NET_ACTIVE_WINDOW", "_NET_CLIENT_LIST_STACKING",
                                      "_NET_CURRENT_DESKTOP", "_NET_CLIENT_LIST"};
// The atoms whose change on a window may show it, hide it or change what it
// shows (a browser's page): its state, its desktop and its title.
constexpr const char* windowAtoms[] = {"_NET_WM_STATE", "_NET_WM_DESKTOP", "_NET_WM_NAME",
                                       "WM_NAME"};

// Whether `atom` is one of `names`, as `atoms` has them.
template <std::size_t N>
bool named(const std::map<std::string, xcb_atom_t>& atoms, xcb_atom_t atom,
           const char* const (&names)[N]) {
    return std::any_of(std::begin(names), std::end(names), [&](const char* name) {
        auto known = atoms.find(name);
        return known != atoms.end() && known->second == atom;
    });
}

constexpr std::uint32_t allDesktops = 0xFFFFFFFF;

}  // namespace

struct X11Desktop::Impl {
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;
    std::map<std::string, xcb_atom_t> atoms;
    AppResolver apps;
    // The X server tells each window's client's process.
    bool resources = false;
    // The card's window while it is held (0 otherwise): never the front.
    std::shared_ptr<std::uint32_t> card = std::make_shared<std::uint32_t>(0);
    // Observers of activation changes and of the windows shown, by key.
    std::map<int, std::function<void(BlockerFrontmost)>> observers;
    std::map<int, std::function<void()>> windowObservers;
    int nextObserver = 0;
    // The application windows whose changes this connection hears of, and
    // how often each was mapped since (shown again: brought back from
    // minimised, or onto the desktop in view).
    std::set<xcb_window_t> watched;
    std::map<xcb_window_t, std::uint64_t> mappedCounts;
    guint source = 0;
    guint idle = 0;
    // The front window last seen, with its process: the X server hands a
    // new client the ids of one that just went, so a window id alone may
    // name another window than before.
    std::optional<std::pair<xcb_window_t, uint32_t>> lastFront;

    std::optional<std::pair<xcb_window_t, uint32_t>> frontWithProcess() {
        auto window = frontWindow(0);
        if (!window) return std::nullopt;
        return std::make_pair(*window, static_cast<uint32_t>(process(*window)));
    }

    // The process of the window's client as the X server has it (the peer
    // of its connection, which the client cannot choose), else the one the
    // window names.
    std::int32_t process(xcb_window_t window) {
        if (resources) {
            // Which client, and what of it: its process id.
            xcb_res_client_id_value_t holder{};
            auto& [asked, unused] = holder;
            asked = {window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
            XcbReply<xcb_res_query_client_ids_reply_t> reply(xcb_res_query_client_ids_reply(
                connection, xcb_res_query_client_ids(connection, 1, &asked), nullptr));
            if (reply) {
                for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem;
                     xcb_res_client_id_value_next(&it)) {
                    const auto& [client, size] = *it.data;
                    if (!(client.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) ||
                        xcb_res_client_id_value_value_length(it.data) < 1)
                        continue;
                    const uint32_t pid = *xcb_res_client_id_value_value(it.data);
                    if (pid > 0) return static_cast<std::int32_t>(pid);
                }
            }
        }
        auto pid = cardinals(window, "_NET_WM_PID", XCB_ATOM_CARDINAL);
        return pid.empty() ? 0 : static_cast<std::int32_t>(pid[0]);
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
    // too when `read`); a change of the front or of the windows shown is
    // acted on from an idle callback, never in the middle of a request.
    void takeEvents(bool read) {
        while (xcb_generic_event_t* event =
                   read ? xcb_poll_for_event(connection) : xcb_poll_for_queued_event(connection)) {
            bool changed = false;
            switch (event->response_type & ~0x80) {
                case XCB_PROPERTY_NOTIFY: {
                    auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(event);
                    changed = notify->window == root ? named(atoms, notify->atom, frontAtoms)
                                                     : named(atoms, notify->atom, windowAtoms);
                    break;
                }
                case XCB_MAP_NOTIFY: {
                    auto* notify = reinterpret_cast<xcb_map_notify_event_t*>(event);
                    if (watched.contains(notify->window)) ++mappedCounts[notify->window];
                    changed = true;
                    break;
                }
                case XCB_UNMAP_NOTIFY:
                    changed = true;
                    break;
                default:
                    break;
            }
            if (changed && source != 0 && idle == 0) idle = g_idle_add(&Impl::idleChanged, this);
            std::free(event);
        }
    }

    static gboolean idleChanged(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->idle = 0;
        self->watchClients();
        // An observer may drop itself (or the others) while being told.
        auto current = self->windowObservers;
        for (auto& [key, observer] : current) {
            if (self->windowObservers.contains(key)) observer();
        }
        self->activeChanged();
        return G_SOURCE_REMOVE;
    }

    // Hears of the changes of every application window listed: its
    // properties, and its being mapped and unmapped.
    void watchClients() {
        const auto listed = cardinals(root, "_NET_CLIENT_LIST", XCB_ATOM_WINDOW);
        const std::set<xcb_window_t> now(listed.begin(), listed.end());
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        for (xcb_window_t window : now) {
            if (watched.insert(window).second)
                xcb_change_window_attributes(connection, window, XCB_CW_EVENT_MASK, &mask);
        }
        std::erase_if(watched, [&](xcb_window_t window) { return !now.contains(window); });
        std::erase_if(mappedCounts, [&](const auto& count) { return !now.contains(count.first); });
        xcb_flush(connection);
    }

    // Starts hearing of the root's and the windows' changes.
    void startWatching() {
        if (source != 0) return;
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &mask);
        for (const char* name : frontAtoms) atom(name);
        for (const char* name : windowAtoms) atom(name);
        watchClients();
        lastFront = frontWithProcess();
        source = g_unix_fd_add(xcb_get_file_descriptor(connection), G_IO_IN, &Impl::events, this);
    }

    // ICCCM iconify: a WM_CHANGE_STATE client message to the root.
    void iconify(xcb_window_t window) {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = atom("WM_CHANGE_STATE");
        message.data.data32[0] = 3;  // IconicState
        xcb_send_event(connection, 0, root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&message));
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

    bool has(const std::vector<uint32_t>& states, const char* state) {
        return std::find(states.begin(), states.end(), atom(state)) != states.end();
    }

    bool minimized(xcb_window_t window) {
        return has(cardinals(window, "_NET_WM_STATE", XCB_ATOM_ATOM), "_NET_WM_STATE_HIDDEN");
    }

    // Mapped on the desktop in view: a window manager unmaps the windows of
    // the other desktops, and some leave them mapped.
    bool inView(xcb_window_t window) {
        XcbReply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
            connection, xcb_get_window_attributes(connection, window), nullptr));
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) return false;
        auto desktop = cardinals(window, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL);
        if (desktop.empty() || desktop[0] == allDesktops) return true;
        auto current = cardinals(root, "_NET_CURRENT_DESKTOP", XCB_ATOM_CARDINAL);
        return current.empty() || current[0] == desktop[0];
    }

    // The window in front: the top of the stacking order among the
    // ordinary windows shown on the desktop in view, which is what a person
    // sees, passing over windows kept above the others unless they have the
    // focus. The active window alone misses windows that never take the
    // keyboard (WM_HINTS input false) and, after a window closes, may be
    // one left beneath another. `passOver` and the card are looked through
    // (the card stays above everything, over the app it stands for), and so
    // is a window no app can be named for: it tells nothing about the front
    // app.
    std::optional<xcb_window_t> frontWindow(xcb_window_t passOver) {
        auto stacking = cardinals(root, "_NET_CLIENT_LIST_STACKING", XCB_ATOM_WINDOW);
        const auto lookedThrough = [&](xcb_window_t window) {
            return window == passOver || (*card != 0 && window == *card);
        };
        auto current = active();
        for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {
            if (lookedThrough(*it) || !ordinary(*it) || !inView(*it)) continue;
            const auto states = cardinals(*it, "_NET_WM_STATE", XCB_ATOM_ATOM);
            if (has(states, "_NET_WM_STATE_HIDDEN")) continue;
            // A window kept above the others (a small clock, a video) that
            // has not the focus is not where the person works.
            if (has(states, "_NET_WM_STATE_ABOVE") && current != *it) continue;
            if (owner->appIDOf(*it).empty()) continue;
            return *it;
        }
        // A window manager may name a new window active before it lists it.
        if (current && lookedThrough(*current)) return std::nullopt;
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
    const xcb_query_extension_reply_t* res = xcb_get_extension_data(connection, &xcb_res_id);
    impl_->resources = res && res->present;
    impl_->apps = AppResolver(DesktopEntryIds::load(std::move(desktopEntryFolders)));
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
    return impl_->apps.appOf(processOf(window), WindowNames{gtkID, instance, klass});
}

std::int32_t X11Desktop::processOf(std::uint32_t window) {
    return impl_->connection ? impl_->process(window) : 0;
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
    std::string id = desktop.appIDOf(*window);
    if (id.empty()) return std::nullopt;
    return BlockerFrontmost{std::move(id), process(*window)};
}

std::optional<BlockerFrontmost> X11Desktop::frontmost(std::uint32_t passOver) {
    if (!impl_->connection) return std::nullopt;
    return impl_->front(*this, passOver);
}

void X11Desktop::Impl::activeChanged() {
    if (observers.empty()) return;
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
        impl_->iconify(window);
        any = true;
    }
    xcb_flush(impl_->connection);
    return any;
}

bool X11Desktop::minimizeWindow(std::uint32_t window) {
    if (!impl_->connection || window == 0) return false;
    impl_->iconify(window);
    xcb_flush(impl_->connection);
    return true;
}

std::optional<std::vector<BlockerWindow>> X11Desktop::shownWindows() {
    if (!hasWindowManager()) return std::nullopt;
    std::vector<BlockerWindow> result;
    auto stacking = impl_->cardinals(impl_->root, "_NET_CLIENT_LIST_STACKING", XCB_ATOM_WINDOW);
    for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {
        const xcb_window_t window = *it;
        if ((*impl_->card != 0 && window == *impl_->card) || !impl_->ordinary(window) ||
            !impl_->inView(window) || impl_->minimized(window))
            continue;
        BlockerWindow w;
        w.id = window;
        w.pid = processOf(window);
        w.appID = appIDOf(window);
        w.title = titleOf(window);
        if (auto count = impl_->mappedCounts.find(window); count != impl_->mappedCounts.end())
            w.shownCount = count->second;
        result.push_back(std::move(w));
    }
    return result;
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
        w.pid = impl_->process(*it);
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
    impl_->startWatching();
    // The front as it is now: only a change from it is told.
    if (impl_->observers.empty()) impl_->lastFront = impl_->frontWithProcess();
    const int key = impl_->nextObserver++;
    impl_->observers.emplace(key, std::move(activated));
    Impl* impl = impl_.get();
    return std::make_unique<ObserverToken>([impl, key] { impl->observers.erase(key); });
}

std::unique_ptr<BlockerWaitToken> X11Desktop::observeWindows(std::function<void()> changed) {
    if (!impl_->connection) return nullptr;
    impl_->startWatching();
    const int key = impl_->nextObserver++;
    impl_->windowObservers.emplace(key, std::move(changed));
    Impl* impl = impl_.get();
    return std::make_unique<ObserverToken>([impl, key] { impl->windowObservers.erase(key); });
}

std::unique_ptr<CardHold> X11Desktop::holdCard(GtkWindow* card) {
    if (!impl_->connection) return nullptr;
    return std::make_unique<X11CardHold>(card, impl_->card);
}

std::optional<bool> X11Desktop::hasWindows(const std::string& appID) {
    if (!impl_->connection || !hasWindowManager()) return std::nullopt;
    for (uint32_t window : impl_->cardinals(impl_->root, "_NET_CLIENT_LIST", XCB_ATOM_WINDOW)) {
        if (appIDOf(window) == appID) return true;
    }
    return false;
}

std::optional<BrowserBounds> X11Desktop::workArea(const BrowserBounds& monitor) {
    if (!impl_->connection) return std::nullopt;
    // Four numbers (x, y, width, height) per desktop.
    auto areas = impl_->cardinals(impl_->root, "_NET_WORKAREA", XCB_ATOM_CARDINAL);
    auto current = impl_->cardinals(impl_->root, "_NET_CURRENT_DESKTOP", XCB_ATOM_CARDINAL);
    const std::size_t desktop = current.empty() ? 0 : current[0];
    if (areas.size() < 4 * (desktop + 1)) return std::nullopt;
    const double x = areas[4 * desktop], y = areas[4 * desktop + 1];
    const double right = std::min(x + areas[4 * desktop + 2], monitor.x + monitor.width);
    const double bottom = std::min(y + areas[4 * desktop + 3], monitor.y + monitor.height);
    const double left = std::max(x, monitor.x), top = std::max(y, monitor.y);
    // The work area spans every monitor: a monitor outside it keeps its own.
    if (right <= left || bottom <= top) return monitor;
    return BrowserBounds{left, top, right - left, bottom - top};
}

}  // namespace tovren

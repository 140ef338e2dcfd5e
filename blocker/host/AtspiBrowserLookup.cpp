#include "blocker/host/AtspiBrowserLookup.h"

#include <atspi/atspi-constants.h>
#include <gio/gio.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "platform/AccessibilityBus.h"
#include "platform/GObjectPtr.h"
#include "support/Log.h"

namespace tovren {

namespace {

constexpr int callTimeoutMs = 900;
// All the calls of one read.
constexpr int readBudgetMs = 1000;

constexpr const char* accessibleInterface = "org.a11y.atspi.Accessible";

// How many documents shown in a frame are looked at for its page: the page
// comes after DevTools' few, and before its own frames.
constexpr std::int32_t documentsLookedAt = 8;
constexpr std::string_view devToolsScheme = "devtools:";

}  // namespace

// One object on the accessibility bus.
struct AtspiNode {
    std::string bus;
    std::string path;
    bool valid() const { return !bus.empty() && path != "/org/a11y/atspi/null"; }
    bool operator==(const AtspiNode&) const = default;
};

namespace {

// The calls of one read, which together take at most a second: a browser
// that stops answering ends the read instead of holding it up call by call.
class Bus {
public:
    explicit Bus(GDBusConnection* connection)
        : connection_(connection),
          deadline_(std::chrono::steady_clock::now() + std::chrono::milliseconds(readBudgetMs)) {}

    // Milliseconds left for the next call; 0 when the read is out of time.
    int timeLeft() const {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline_ - std::chrono::steady_clock::now())
                              .count();
        return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, callTimeoutMs));
    }

    GVariantPtr call(const AtspiNode& node, const char* interface, const char* method,
                     GVariant* parameters, const char* replyType) {
        const int timeout = timeLeft();
        if (timeout == 0) {
            if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
            return nullptr;
        }
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, node.bus.c_str(), node.path.c_str(), interface, method, parameters,
            replyType ? G_VARIANT_TYPE(replyType) : nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
            timeout, nullptr, &error);
        if (error) g_error_free(error);
        return GVariantPtr(reply);
    }

    std::vector<AtspiNode> children(const AtspiNode& node) {
        std::vector<AtspiNode> result;
        GVariantPtr reply = call(node, accessibleInterface, "GetChildren", nullptr, "(a(so))");
        if (!reply) return result;
        GVariantIter* iter = nullptr;
        g_variant_get(reply.get(), "(a(so))", &iter);
        const char* bus = nullptr;
        const char* path = nullptr;
        while (g_variant_iter_next(iter, "(&s&o)", &bus, &path)) result.push_back({bus, path});
        g_variant_iter_free(iter);
        return result;
    }

    std::optional<std::uint32_t> role(const AtspiNode& node) {
        GVariantPtr reply = call(node, accessibleInterface, "GetRole", nullptr, "(u)");
        if (!reply) return std::nullopt;
        std::uint32_t value = 0;
        g_variant_get(reply.get(), "(u)", &value);
        return value;
    }

    // The state set as 64 bits; nullopt when the object is gone.
    std::optional<std::uint64_t> states(const AtspiNode& node) {
        GVariantPtr reply = call(node, accessibleInterface, "GetState", nullptr, "(au)");
        if (!reply) return std::nullopt;
        GVariantIter* iter = nullptr;
        g_variant_get(reply.get(), "(au)", &iter);
        std::uint64_t bits = 0;
        std::uint32_t word = 0;
        for (int i = 0; i < 2 && g_variant_iter_next(iter, "u", &word); ++i) {
            bits |= static_cast<std::uint64_t>(word) << (32 * i);
        }
        g_variant_iter_free(iter);
        return bits;
    }

    std::string name(const AtspiNode& node) {
        GVariantPtr reply = call(node, "org.freedesktop.DBus.Properties", "Get",
                                 g_variant_new("(ss)", accessibleInterface, "Name"), "(v)");
        if (!reply) return {};
        GVariant* inner = nullptr;
        g_variant_get(reply.get(), "(v)", &inner);
        GVariantPtr value(inner);
        return g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING)
                   ? g_variant_get_string(inner, nullptr)
                   : std::string();
    }

    // The documents shown within `frame`, at most `count`, in the order of
    // the tree, as the browser finds them.
    std::vector<AtspiNode> documentsShown(const AtspiNode& frame, std::int32_t count) {
        std::vector<AtspiNode> found;
        GVariantBuilder states;
        g_variant_builder_init(&states, G_VARIANT_TYPE("ai"));
        const std::uint64_t showing = std::uint64_t{1} << ATSPI_STATE_SHOWING;
        g_variant_builder_add(&states, "i", static_cast<gint32>(showing & 0xFFFFFFFF));
        g_variant_builder_add(&states, "i", static_cast<gint32>(showing >> 32));
        GVariantBuilder roles;
        g_variant_builder_init(&roles, G_VARIANT_TYPE("ai"));
        std::uint32_t roleBits[4] = {};
        roleBits[ATSPI_ROLE_DOCUMENT_WEB / 32] |= 1U << (ATSPI_ROLE_DOCUMENT_WEB % 32);
        for (std::uint32_t bits : roleBits) g_variant_builder_add(&roles, "i", bits);
        GVariant* rule = g_variant_new(
            "(aii@a{ss}iaii@asib)", &states, gint32(ATSPI_Collection_MATCH_ALL),
            g_variant_new_array(G_VARIANT_TYPE("{ss}"), nullptr, 0),
            gint32(ATSPI_Collection_MATCH_NONE), &roles, gint32(ATSPI_Collection_MATCH_ANY),
            g_variant_new_array(G_VARIANT_TYPE_STRING, nullptr, 0),
            gint32(ATSPI_Collection_MATCH_NONE), FALSE);
        GVariantPtr reply = call(
            frame, "org.a11y.atspi.Collection", "GetMatches",
            g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule,
                          std::uint32_t(ATSPI_Collection_SORT_ORDER_CANONICAL), count, TRUE),
            "(a(so))");
        if (!reply) return found;
        GVariantIter* iter = nullptr;
        g_variant_get(reply.get(), "(a(so))", &iter);
        const char* bus = nullptr;
        const char* path = nullptr;
        while (g_variant_iter_next(iter, "(&s&o)", &bus, &path)) {
            AtspiNode node{bus, path};
            if (node.valid()) found.push_back(std::move(node));
        }
        g_variant_iter_free(iter);
        return found;
    }

    // A document's address: Firefox names it "DocURL", Chromium "URI".
    std::optional<std::string> documentAddress(const AtspiNode& document) {
        GVariantPtr reply =
            call(document, "org.a11y.atspi.Document", "GetAttributes", nullptr, "(a{ss})");
        if (!reply) return std::nullopt;
        GVariantPtr map(g_variant_get_child_value(reply.get(), 0));
        for (const char* key : {"DocURL", "URI"}) {
            const char* value = nullptr;
            if (g_variant_lookup(map.get(), key, "&s", &value) && value && *value) return value;
        }
        return std::string();
    }

    std::optional<std::int32_t> pidOf(const std::string& bus) {
        GVariantPtr reply =
            call({"org.freedesktop.DBus", "/org/freedesktop/DBus"}, "org.freedesktop.DBus",
                 "GetConnectionUnixProcessID", g_variant_new("(s)", bus.c_str()), "(u)");
        if (!reply) return std::nullopt;
        std::uint32_t pid = 0;
        g_variant_get(reply.get(), "(u)", &pid);
        return static_cast<std::int32_t>(pid);
    }

    std::optional<BrowserBounds> extents(const AtspiNode& node) {
        GVariantPtr reply =
            call(node, "org.a11y.atspi.Component", "GetExtents",
                 g_variant_new("(u)", std::uint32_t(ATSPI_COORD_TYPE_SCREEN)), "((iiii))");
        if (!reply) return std::nullopt;
        gint32 x = 0, y = 0, w = 0, h = 0;
        g_variant_get(reply.get(), "((iiii))", &x, &y, &w, &h);
        return BrowserBounds{double(x), double(y), double(w), double(h)};
    }

private:
    GDBusConnection* connection_;
    std::chrono::steady_clock::time_point deadline_;
};

bool has(std::uint64_t states, AtspiStateType state) {
    return (states >> static_cast<unsigned>(state)) & 1U;
}

bool shown(std::uint64_t states) {
    return has(states, ATSPI_STATE_SHOWING) && !has(states, ATSPI_STATE_ICONIFIED);
}

// A frame's extents and its X window's geometry agree to a few pixels.
bool sameWindow(const BrowserBounds& a, const BrowserBounds& b) {
    constexpr double slack = 4;
    return std::abs(a.x - b.x) <= slack && std::abs(a.y - b.y) <= slack &&
           std::abs(a.width - b.width) <= slack && std::abs(a.height - b.height) <= slack;
}

}  // namespace

// A document shown and its address; none when it could not be read (the
// document went meanwhile).
struct AtspiPage {
    AtspiNode document;
    std::optional<std::string> address;
};

struct AtspiBrowserLookup::Impl {
    GObjectPtr<GDBusConnection> connection;
    bool tried = false;
    std::int32_t pid = 0;
    AtspiNode app;
    AtspiNode frame;

    // The accessibility bus: its address from the session bus's launcher
    // (or AT_SPI_BUS_ADDRESS), on a private connection of this lookup.
    bool connect() {
        if (connection) return true;
        if (tried) return false;
        tried = true;
        auto joined = AccessibilityBus::connect();
        if (auto* problem = std::get_if<std::string>(&joined)) {
            logLine("blocker: browser tabs are not read: " + *problem);
            return false;
        }
        connection.reset(std::get<GDBusConnection*>(joined));
        return true;
    }

    void forget() {
        pid = 0;
        app = {};
        frame = {};
    }

    // The application object of the process, kept across reads.
    bool findApp(Bus& bus, std::int32_t wanted) {
        if (pid == wanted && app.valid()) return true;
        forget();
        const AtspiNode root{"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"};
        for (const AtspiNode& candidate : bus.children(root)) {
            if (candidate.valid() && bus.pidOf(candidate.bus) == wanted) {
                app = candidate;
                pid = wanted;
                return true;
            }
        }
        return false;
    }

    // The frame in front: among the frames over `window` (all of them when
    // its place is not known), the one of its title, the active one, else the one
    // read last, else the first; windows of one browser often lie exactly
    // on one another, and Chromium never marks a frame active. Where no frame
    // over the window carries its title, the active frame of its title
    // elsewhere: the window is on its way there.
    // None when nothing tells: reading another window's tab would cover the
    // wrong one. Where the place is not known (Wayland) and no frame carries
    // the title (a compositor may add to it), the active frame, the one read
    // last or the only one still tells.
    std::optional<AtspiNode> frontFrame(Bus& bus, const std::optional<BrowserFrontWindow>& window) {
        std::vector<AtspiNode> over, titled, marked;
        std::optional<AtspiNode> active;
        // The active frame of the window's title that lies elsewhere: Firefox
        // keeps a frame's place while the window manager moves the window
        // back from minimised (openbox animates it).
        std::optional<AtspiNode> activeElsewhere;
        for (const AtspiNode& child : bus.children(app)) {
            if (!child.valid() || bus.role(child) != ATSPI_ROLE_FRAME) continue;
            auto states = bus.states(child);
            if (!states || has(*states, ATSPI_STATE_DEFUNCT)) continue;
            if (!shown(*states) && !has(*states, ATSPI_STATE_ACTIVE)) continue;
            if (window && window->bounds) {
                auto extents = bus.extents(child);
                if (!extents || !sameWindow(*extents, *window->bounds)) {
                    if (extents && has(*states, ATSPI_STATE_ACTIVE) && !activeElsewhere &&
                        AtspiBrowserLookup::frameNameFits(bus.name(child), window->title) ==
                            FrameName::title)
                        activeElsewhere = child;
                    continue;
                }
            }
            if (window && !window->title.empty()) {
                switch (AtspiBrowserLookup::frameNameFits(bus.name(child), window->title)) {
                    case FrameName::title:
                        titled.push_back(child);
                        break;
                    case FrameName::markedTitle:
                        marked.push_back(child);
                        break;
                    case FrameName::other:
                        break;
                }
            }
            over.push_back(child);
            if (has(*states, ATSPI_STATE_ACTIVE) && !active) active = child;
        }
        // A window's title is its frame's name: it tells apart windows
        // lying on one another. While no frame there has it (a title
        // changing, a new window not yet on the bus) the frame found may be
        // another window's behind it: nothing is read.
        // Whether the window's title or place narrowed the frames down.
        bool told = true;
        if (!titled.empty()) {
            over = titled;
        } else if (!marked.empty()) {
            over = marked;
        } else if (!window || !window->bounds) {
            told = false;
        } else if (!window->title.empty()) {
            // No frame over the window carries its title: the one of its
            // title the browser calls active, while the window is on its way.
            return activeElsewhere;
        }
        if (active && std::find(over.begin(), over.end(), *active) == over.end()) active.reset();
        if (active) return active;
        if (std::find(over.begin(), over.end(), frame) != over.end()) return frame;
        if (over.size() == 1 || (told && !over.empty())) return over.front();
        return std::nullopt;
    }

    // The page the frame shows: its first document shown that is not one
    // of DevTools' own. While DevTools are open, docked or in a window of
    // their own, Chromium shows their documents (devtools://) in the page's
    // window ahead of the page.
    std::optional<AtspiPage> pageShown(Bus& bus) {
        for (const AtspiNode& document : bus.documentsShown(frame, documentsLookedAt)) {
            auto address = bus.documentAddress(document);
            if (address && address->starts_with(devToolsScheme)) continue;
            return AtspiPage{document, std::move(address)};
        }
        return std::nullopt;
    }

    // Finds the front frame and the page it shows, searched at every
    // read: Chromium leaves the document of a tab put behind another, and
    // that of a page the tab has left, "showing" with its old address.
    std::optional<AtspiPage> lookUp(Bus& bus, std::int32_t wanted,
                                    const std::optional<BrowserFrontWindow>& window) {
        if (!findApp(bus, wanted)) return std::nullopt;
        auto front = frontFrame(bus, window);
        if (!front) {
            // The application may have gone and come back under a new name.
            forget();
            if (!findApp(bus, wanted) || !(front = frontFrame(bus, window))) return std::nullopt;
        }
        frame = *front;
        return pageShown(bus);
    }

    std::optional<BrowserTab> readTab(Bus& bus, const AtspiPage& page) {
        // Gone since it was found (the page left meanwhile).
        auto states = bus.states(page.document);
        if (!page.address || !states || has(*states, ATSPI_STATE_DEFUNCT) ||
            !has(*states, ATSPI_STATE_SHOWING))
            return std::nullopt;
        auto bounds = bus.extents(frame);
        if (!bounds) return std::nullopt;
        BrowserTab tab;
        tab.pid = pid;
        // The frame's object on the bus names the window across reads.
        tab.windowID = SupportedBrowser::stableID(frame.bus + "|" + frame.path);
        tab.tabIndex = 0;
        tab.url = *page.address;
        tab.bounds = *bounds;
        return tab;
    }
};

AtspiBrowserLookup::FrameName AtspiBrowserLookup::frameNameFits(std::string_view name,
                                                                std::string_view title) {
    if (title.empty()) return FrameName::other;
    if (name == title) return FrameName::title;
    if (!name.starts_with(title)) return FrameName::other;
    // "<title> (Incognito)": words in brackets after the title, nothing more.
    const std::string_view rest = name.substr(title.size());
    const bool bracketed =
        rest.size() > 3 && rest.starts_with(" (") && rest.ends_with(')') &&
        rest.substr(2, rest.size() - 3).find_first_of("()") == std::string_view::npos;
    return bracketed ? FrameName::markedTitle : FrameName::other;
}

AtspiBrowserLookup::AtspiBrowserLookup() : impl_(std::make_unique<Impl>()) {}

AtspiBrowserLookup::~AtspiBrowserLookup() = default;

std::optional<BrowserTab> AtspiBrowserLookup::read(SupportedBrowser, std::int32_t pid,
                                                   std::optional<BrowserFrontWindow> window) {
    if (!impl_->connect()) return std::nullopt;
    Bus bus(impl_->connection.get());
    // A document that went between its search and its reading: searched once
    // more.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto page = impl_->lookUp(bus, pid, window);
        if (!page) return std::nullopt;
        if (auto tab = impl_->readTab(bus, *page)) return tab;
    }
    return std::nullopt;
}

}  // namespace tovren

#include "blocker/host/AtspiBrowserLookup.h"

#include <atspi/atspi-constants.h>
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "platform/GObjectPtr.h"
#include "support/Log.h"

namespace tovren {

namespace {

constexpr int callTimeoutMs = 900;
// All the calls of one read.
constexpr int readBudgetMs = 1000;
// The address bar sits a few levels below the frame; page content is never
// searched.
constexpr int maxDepth = 14;
constexpr int maxNodes = 4000;

constexpr const char* accessibleInterface = "org.a11y.atspi.Accessible";

// One object on the accessibility bus.
struct Node {
    std::string bus;
    std::string path;
    bool valid() const { return !bus.empty() && path != "/org/a11y/atspi/null"; }
};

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

    GVariantPtr call(const Node& node, const char* interface, const char* method,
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

    std::vector<Node> children(const Node& node) {
        std::vector<Node> result;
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

    std::optional<std::uint32_t> role(const Node& node) {
        GVariantPtr reply = call(node, accessibleInterface, "GetRole", nullptr, "(u)");
        if (!reply) return std::nullopt;
        std::uint32_t value = 0;
        g_variant_get(reply.get(), "(u)", &value);
        return value;
    }

    // The state set as 64 bits; nullopt when the object is gone.
    std::optional<std::uint64_t> states(const Node& node) {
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

    std::string name(const Node& node) {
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

    std::string attribute(const Node& node, const char* key) {
        GVariantPtr reply = call(node, accessibleInterface, "GetAttributes", nullptr, "(a{ss})");
        if (!reply) return {};
        GVariantPtr map(g_variant_get_child_value(reply.get(), 0));
        const char* value = nullptr;
        if (g_variant_lookup(map.get(), key, "&s", &value) && value) return value;
        return {};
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

    std::optional<std::string> text(const Node& node) {
        GVariantPtr reply =
            call(node, "org.a11y.atspi.Text", "GetText", g_variant_new("(ii)", 0, -1), "(s)");
        if (!reply) return std::nullopt;
        const char* value = nullptr;
        g_variant_get(reply.get(), "(&s)", &value);
        return std::string(value ? value : "");
    }

    std::optional<BrowserBounds> extents(const Node& node) {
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

}  // namespace

struct AtspiBrowserLookup::Impl {
    GObjectPtr<GDBusConnection> connection;
    bool tried = false;
    std::int32_t pid = 0;
    Node app;
    Node frame;
    Node bar;

    // The accessibility bus: its address from the session bus's launcher
    // (or AT_SPI_BUS_ADDRESS), on a private connection of this lookup.
    bool connect() {
        if (connection) return true;
        if (tried) return false;
        tried = true;
        std::string address;
        if (const char* given = g_getenv("AT_SPI_BUS_ADDRESS"); given && *given) {
            address = given;
        } else {
            GError* error = nullptr;
            GObjectPtr<GDBusConnection> session(
                g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
            if (!session) {
                logLine(std::string("blocker: no session bus, browser tabs are not read: ") +
                        (error ? error->message : "unknown"));
                if (error) g_error_free(error);
                return false;
            }
            GVariant* reply = g_dbus_connection_call_sync(
                session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
            if (!reply) {
                logLine(std::string("blocker: no accessibility bus, browser tabs are not read: ") +
                        (error ? error->message : "unknown"));
                if (error) g_error_free(error);
                return false;
            }
            GVariantPtr held(reply);
            const char* value = nullptr;
            g_variant_get(reply, "(&s)", &value);
            address = value ? value : "";
        }
        GError* error = nullptr;
        connection.reset(g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error));
        if (!connection) {
            logLine(std::string("blocker: cannot join the accessibility bus: ") +
                    (error ? error->message : "unknown"));
            if (error) g_error_free(error);
            tried = true;
            return false;
        }
        return true;
    }

    void forget() {
        pid = 0;
        app = {};
        frame = {};
        bar = {};
    }

    bool isAddressBar(Bus& bus, const Node& node, std::uint32_t role) {
        if (role != ATSPI_ROLE_ENTRY && role != ATSPI_ROLE_COMBO_BOX) return false;
        const std::string name = bus.name(node);
        if (name == "Address and search bar" || name == "Search or enter address") return true;
        return bus.attribute(node, "id") == "urlbar-input";
    }

    std::optional<Node> findBar(Bus& bus, const Node& node, int depth, int& visited) {
        if (depth > maxDepth || ++visited > maxNodes) return std::nullopt;
        auto role = bus.role(node);
        if (!role) return std::nullopt;
        if (*role == ATSPI_ROLE_DOCUMENT_WEB || *role == ATSPI_ROLE_DOCUMENT_FRAME) {
            return std::nullopt;
        }
        if (isAddressBar(bus, node, *role)) return node;
        for (const Node& child : bus.children(node)) {
            if (!child.valid()) continue;
            if (auto found = findBar(bus, child, depth + 1, visited)) return found;
        }
        return std::nullopt;
    }

    bool lookUp(Bus& bus, std::int32_t wanted) {
        forget();
        const Node root{"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"};
        std::optional<Node> app;
        for (const Node& candidate : bus.children(root)) {
            if (candidate.valid() && bus.pidOf(candidate.bus) == wanted) {
                app = candidate;
                break;
            }
        }
        if (!app) return false;
        std::optional<Node> front;
        for (const Node& child : bus.children(*app)) {
            if (!child.valid() || bus.role(child) != ATSPI_ROLE_FRAME) continue;
            auto states = bus.states(child);
            if (!states) continue;
            if (has(*states, ATSPI_STATE_ACTIVE)) {
                front = child;
                break;
            }
            if (!front && shown(*states)) front = child;
        }
        if (!front) return false;
        int visited = 0;
        auto found = findBar(bus, *front, 0, visited);
        if (!found) return false;
        pid = wanted;
        this->app = *app;
        frame = *front;
        bar = *found;
        return true;
    }

    // The kept frame is still the application's front one.
    bool keptFrameIsFront(Bus& bus) {
        if (!frame.valid()) return false;
        auto states = bus.states(frame);
        if (!states || has(*states, ATSPI_STATE_DEFUNCT)) return false;
        if (has(*states, ATSPI_STATE_ACTIVE)) return true;
        if (!shown(*states)) return false;
        // Another window of the browser may have come forward (a new
        // window): a look at the frames' states only, no search.
        for (const Node& child : bus.children(app)) {
            if (!child.valid() || child.path == frame.path) continue;
            auto other = bus.states(child);
            if (other && has(*other, ATSPI_STATE_ACTIVE)) return false;
        }
        return true;
    }

    std::optional<BrowserTab> readKept(Bus& bus) {
        auto url = bus.text(bar);
        if (!url) return std::nullopt;
        auto bounds = bus.extents(frame);
        if (!bounds) return std::nullopt;
        BrowserTab tab;
        tab.pid = pid;
        // The frame's object on the bus names the window across reads.
        tab.windowID = SupportedBrowser::stableID(frame.bus + "|" + frame.path);
        tab.tabIndex = 0;
        tab.url = *url;
        tab.bounds = *bounds;
        return tab;
    }
};

AtspiBrowserLookup::AtspiBrowserLookup() : impl_(std::make_unique<Impl>()) {}

AtspiBrowserLookup::~AtspiBrowserLookup() = default;

std::optional<BrowserTab> AtspiBrowserLookup::read(SupportedBrowser, std::int32_t pid) {
    if (!impl_->connect()) return std::nullopt;
    Bus bus(impl_->connection.get());
    if (impl_->pid != pid || !impl_->keptFrameIsFront(bus)) {
        if (!impl_->lookUp(bus, pid)) return std::nullopt;
    }
    if (auto tab = impl_->readKept(bus)) return tab;
    // The kept bar went away (a closed window): look once more.
    if (!impl_->lookUp(bus, pid)) return std::nullopt;
    return impl_->readKept(bus);
}

}  // namespace tovren

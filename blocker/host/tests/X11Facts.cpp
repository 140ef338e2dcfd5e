/*
 * Reads a window's state straight from the X server over xcb, and runs the outside tools that
 * change it, so that a test can check a window independently of the code it tests. Each reading
 * opens its own connection, waits for every reply in turn and disconnects on return. The result is
 * a snapshot and must be taken again to see a change. Attributes, geometry and position must all
 * be answered or there are no facts; a missing property only leaves its field unset or empty.
 */
#include "X11Facts.h"

#include <xcb/xcb.h>

#include <cstdio>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/ChildProcess.h"

namespace tovren::hosttest {

namespace {

// xcb allocates replies with malloc and leaves them to the caller, so they need free() and not
// delete.
struct FactsFree {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using FactsReply = std::unique_ptr<T, FactsFree>;

class FactsConnection {
public:
    // A null name makes xcb take the display from DISPLAY. xcb_connect returns an object even when
    // it fails, which must still be disconnected; `ok` tells the two apart.
    FactsConnection() : c_(xcb_connect(nullptr, nullptr)) {}
    ~FactsConnection() { xcb_disconnect(c_); }
    bool ok() const { return !xcb_connection_has_error(c_); }
    xcb_connection_t* get() const { return c_; }
    // Call only after `ok`: a failed connection has no setup to read the first screen from.
    xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root; }

    xcb_atom_t atom(const char* name) {
        FactsReply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
            c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
        return r ? r->atom : 0;
    }
    // Reads at most 64 values. The length comes in bytes, so 12 bytes make 3 values. An unset
    // property has format 0 and gives an empty list.
    std::vector<uint32_t> cardinals(xcb_window_t w, const char* name, xcb_atom_t type) {
        FactsReply<xcb_get_property_reply_t> r(xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, w, atom(name), type, 0, 64), nullptr));
        if (!r || r->format != 32) return {};
        auto* data = static_cast<uint32_t*>(xcb_get_property_value(r.get()));
        return std::vector<uint32_t>(data, data + xcb_get_property_value_length(r.get()) / 4);
    }
    std::string nameOf(xcb_atom_t a) {
        FactsReply<xcb_get_atom_name_reply_t> r(
            xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, a), nullptr));
        if (!r) return {};
        // The name has no closing NUL, so its length must be passed.
        return std::string(xcb_get_atom_name_name(r.get()),
                           static_cast<std::size_t>(xcb_get_atom_name_name_length(r.get())));
    }

private:
    xcb_connection_t* c_;
};

}  // namespace

std::optional<X11Facts> X11Facts::of(std::uint32_t window) {
    FactsConnection c;
    if (!c.ok() || window == 0) return std::nullopt;
    FactsReply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
        c.get(), xcb_get_window_attributes(c.get(), window), nullptr));
    FactsReply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(c.get(), xcb_get_geometry(c.get(), window), nullptr));
    // Geometry is relative to the parent, often the window manager's frame, so the window's own
    // origin is translated to the root. At (1, 20) inside a frame at (100, 100), it is at (101,
    // 120).
    FactsReply<xcb_translate_coordinates_reply_t> at(xcb_translate_coordinates_reply(
        c.get(), xcb_translate_coordinates(c.get(), window, c.root(), 0, 0), nullptr));
    if (!attributes || !geometry || !at) return std::nullopt;
    X11Facts facts;
    facts.bounds = {double(at->dst_x), double(at->dst_y), double(geometry->width),
                    double(geometry->height)};
    facts.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    auto desktop = c.cardinals(window, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL);
    if (!desktop.empty()) facts.desktop = desktop[0];
    for (uint32_t state : c.cardinals(window, "_NET_WM_STATE", XCB_ATOM_ATOM))
        facts.states.push_back(c.nameOf(state));
    // Instance and class, each ended by a NUL.
    FactsReply<xcb_get_property_reply_t> names(xcb_get_property_reply(
        c.get(), xcb_get_property(c.get(), 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256),
        nullptr));
    if (names && names->format == 8) {
        const std::string both(static_cast<const char*>(xcb_get_property_value(names.get())),
                               static_cast<std::size_t>(xcb_get_property_value_length(names.get())));
        // For "chromium" and "Chromium" the NULs are at 8 and 17, so 17 - 8 - 1 = 8 characters are
        // taken from 9. Without a second NUL the rest is taken.
        if (auto nul = both.find('\0'); nul != std::string::npos)
            facts.className = both.substr(nul + 1, both.find('\0', nul + 1) - nul - 1);
    }
    return facts;
}

std::uint32_t X11Facts::currentDesktop() {
    FactsConnection c;
    if (!c.ok()) return 0;
    auto current = c.cardinals(c.root(), "_NET_CURRENT_DESKTOP", XCB_ATOM_CARDINAL);
    return current.empty() ? 0 : current[0];
}

bool X11Facts::has(const std::string& state) const {
    return std::find(states.begin(), states.end(), state) != states.end();
}

bool X11Facts::shownAt(const BrowserBounds& where) const {
    // The current desktop is read now, not when the facts were. A window without a desktop passes.
    const bool onDesktop = !desktop || *desktop == 0xFFFFFFFF || *desktop == currentDesktop();
    return viewable && onDesktop && !has("_NET_WM_STATE_HIDDEN") &&
           !has("_NET_WM_STATE_BELOW") && !has("_NET_WM_STATE_FULLSCREEN") &&
           bounds == where;
}

std::string hexID(std::uint32_t window) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", window);
    return text;
}

bool runTool(const std::string& program, std::vector<std::string> arguments) {
    // No result counts as failure, just like an unclean exit.
    auto result = ChildProcess::run({program, std::move(arguments)}, std::chrono::seconds(10));
    return result && result->exit.cleanExit();
}

}  // namespace tovren::hosttest

#pragma once
// sway's own IPC ("i3-ipc" framing on the socket of $SWAYSOCK): its tree
// names every window's app id, process, title, frame and focus; its window
// events tell when any of them changes; its commands hide windows in the
// scratchpad (sway has no minimised state), bring them back, focus them and
// place the return card. Windows are named by sway's container ids
// (numbers), never by text a client chose, so an app id or a title can
// never become part of a command. Requests are blocking calls with a short
// time limit, each on a socket of its own.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "blocker/core/BrowserTab.h"

namespace tovren {

class SwayIpc {
public:
    // The socket of $SWAYSOCK when `socket` is not given; nullopt without one.
    static std::optional<SwayIpc> at(std::optional<std::string> socket = std::nullopt);

    struct View {
        std::int64_t id = 0;
        // The Wayland app id; an X11 window's class under Xwayland.
        std::string appID;
        std::int32_t pid = 0;
        std::string title;
        // Where the window lies, borders included, in the layout's
        // coordinates (those of the outputs).
        BrowserBounds frame;
        // Hidden in the scratchpad.
        bool inScratchpad = false;
        bool floating = false;
        // Goes along to the workspace in view of its output.
        bool sticky = false;
        // Full screen: 1 over its workspace, 2 over every output; 0 when not.
        int fullScreen = 0;
        // The name of the workspace it lies on (sway's own for the
        // scratchpad).
        std::string workspace;
        // Has the keyboard.
        bool focused = false;
        // Shown on an output now.
        bool visible = false;
        // Where it lies among the floating windows of its workspace, the
        // lowest 0 (sway lays the one raised last on top, and raises a
        // floating window as it takes the focus); -1 when tiled, under
        // every floating window.
        int floatingPlace = -1;
    };
    // Every window sway holds, the one focused last first (sway's own order
    // of focus); nullopt when sway does not answer.
    std::optional<std::vector<View>> views() const;
    // Moves the window to the scratchpad; true when sway did it.
    bool hide(std::int64_t id) const;
    // Shows and focuses a window from the scratchpad, tiled again unless it
    // floated before; true when sway did it.
    bool bringBack(std::int64_t id, bool floating) const;
    // Focuses the window (shown from the scratchpad if it lies there).
    bool focus(std::int64_t id) const;
    // Shows the window opaque and floating over everything at `frame`
    // exactly, without a border, on the workspace in view and every other
    // of its output, and focuses it (which takes any other window out of
    // full screen there).
    bool place(std::int64_t id, const BrowserBounds& frame) const;
    // Makes the window opaque again; sway's tree does not tell a window's
    // opacity.
    bool makeOpaque(std::int64_t id) const;
    // Takes the window out of full screen.
    bool endFullScreen(std::int64_t id) const;

    // A connection of its own on which sway tells the events it was
    // subscribed to; closed when dropped.
    class Events {
    public:
        Events(Events&& other) noexcept;
        Events& operator=(Events&& other) noexcept;
        Events(const Events&) = delete;
        Events& operator=(const Events&) = delete;
        ~Events();

        // To wait on for the next event.
        int fd() const { return fd_; }
        struct Event {
            // The event's type, its high bit set ("window" is 0x80000003).
            std::uint32_t type = 0;
            // Its JSON text.
            std::string payload;
        };
        // The next event, read once fd() is readable; nullopt when the
        // connection ended or failed.
        std::optional<Event> next();

    private:
        friend class SwayIpc;
        explicit Events(int fd) : fd_(fd) {}
        int fd_ = -1;
    };
    // Subscribes to `kinds` ("window", "workspace"); nullopt when sway
    // refuses.
    std::optional<Events> subscribe(const std::vector<std::string>& kinds) const;
    static constexpr std::uint32_t workspaceEvent = 0x80000000;
    static constexpr std::uint32_t windowEvent = 0x80000003;

    // One message and its answer; nullopt on failure.
    std::optional<std::string> request(std::uint32_t type, const std::string& payload) const;

private:
    explicit SwayIpc(std::string socket) : socket_(std::move(socket)) {}
    // A connected socket with the time limits set; -1 on failure.
    int connectSocket() const;
    bool run(const std::string& command) const;
    std::string socket_;
};

}  // namespace tovren

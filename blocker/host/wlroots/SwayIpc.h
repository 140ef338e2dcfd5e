#pragma once
// sway's own IPC, for what the foreign-toplevel protocol cannot do there:
// sway has no minimised state and passes over set_minimized, so its windows
// are hidden in the scratchpad and brought back from it; and the protocol
// names no process, which sway's tree does (a browser's tab is read from
// its process). Windows are named
// by sway's container ids (numbers), never by text a client chose, so an
// app id can never become part of a command. Blocking calls with a short
// time limit on a socket of their own.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovren {

class SwayIpc {
public:
    // The socket of $SWAYSOCK when `socket` is not given; nullopt without one.
    static std::optional<SwayIpc> at(std::optional<std::string> socket = std::nullopt);

    struct View {
        std::int64_t id = 0;
        std::string appID;
        std::int32_t pid = 0;
        // Hidden in the scratchpad.
        bool inScratchpad = false;
        bool floating = false;
        // Has the keyboard.
        bool focused = false;
    };
    // Every window sway holds, from its tree; nullopt when sway does not answer.
    std::optional<std::vector<View>> views() const;
    // Moves the window to the scratchpad; true when sway did it.
    bool hide(std::int64_t id) const;
    // Shows and focuses a window from the scratchpad, tiled again unless it
    // floated before; true when sway did it.
    bool bringBack(std::int64_t id, bool floating) const;

    // One message and its answer ("i3-ipc" framing); nullopt on failure.
    std::optional<std::string> request(std::uint32_t type, const std::string& payload) const;

private:
    explicit SwayIpc(std::string socket) : socket_(std::move(socket)) {}
    bool run(const std::string& command) const;
    std::string socket_;
};

}  // namespace tovren

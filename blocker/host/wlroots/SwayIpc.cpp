/*
 * Each request opens a connection, sends one framed message, takes one answer and closes again, so
 * requests share nothing but the socket's path. views() asks for sway's tree and flattens it,
 * depth first, into a list in order of focus. The commands are texts aimed at one container id and
 * are judged by the success flags in sway's JSON answer. subscribe() keeps its connection open
 * instead and hands the descriptor to an Events object, whose next() reads one message per call.
 */
#include "blocker/host/wlroots/SwayIpc.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "support/Json.h"

namespace tovren {

namespace {

// With its closing zero the array holds seven bytes; the frame carries six, hence the 6 wherever
// it is written or compared.
constexpr char swayIpcMagic[] = "i3-ipc";
constexpr std::uint32_t swayRunCommand = 0;
constexpr std::uint32_t swaySubscribe = 2;
constexpr std::uint32_t swayGetTree = 4;
// An answer larger than this is not sway's.
constexpr std::uint32_t swayLargestAnswer = 64u << 20;

// send() may take only part of the data, so it goes on from where it stopped. MSG_NOSIGNAL turns a
// connection closed by sway into a false here, where SIGPIPE would otherwise end the process.
bool swayIpcWriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A recv() of 0 means the other side closed, so a message cut short counts as a failure. A size of
// 0 succeeds without reading, as an empty body needs.
bool swayIpcReadAll(int fd, char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool swayIpcSend(int fd, std::uint32_t type, const std::string& payload) {
    // The frame is the magic (6 bytes), the length of the payload (4), the type (4), both in the
    // machine's own byte order, then the payload: one of 5 bytes makes a message of 19.
    std::string message(swayIpcMagic, 6);
    const auto length = static_cast<std::uint32_t>(payload.size());
    message.append(reinterpret_cast<const char*>(&length), 4);
    message.append(reinterpret_cast<const char*>(&type), 4);
    message += payload;
    return swayIpcWriteAll(fd, message.data(), message.size());
}

// One message: its type and its body.
std::optional<std::pair<std::uint32_t, std::string>> swayIpcReceive(int fd) {
    char header[14];
    if (!swayIpcReadAll(fd, header, sizeof header) || std::memcmp(header, swayIpcMagic, 6) != 0)
        return std::nullopt;
    std::uint32_t size = 0, type = 0;
    std::memcpy(&size, header + 6, 4);
    std::memcpy(&type, header + 10, 4);
    // Checked before the body is allocated, as a 32-bit length could ask for nearly 4 GiB. Exactly
    // 64 MiB still passes.
    if (size > swayLargestAnswer) return std::nullopt;
    std::string body(size, '\0');
    if (!swayIpcReadAll(fd, body.data(), size)) return std::nullopt;
    return std::pair{type, std::move(body)};
}

// Every command of sway's answer succeeded.
bool swayIpcSucceeded(const std::optional<std::string>& answer) {
    // The answer is an array with one result per command; an empty one counts as failure. Where a
    // text holds several commands, false does not mean that nothing was done: the others may have
    // taken effect.
    if (!answer) return false;
    auto results = json::parse(*answer);
    if (!results || !results->is_array() || results->empty()) return false;
    for (const Json& result : *results) {
        if (!result.is_object() || result.value("success", false) != true) return false;
    }
    return true;
}

std::string swayText(const Json& node, const char* key) {
    const Json* value = json::member(node, key);
    return value ? json::asString(*value).value_or("") : std::string();
}

double swayNumber(const Json& node, const char* key) {
    const Json* value = json::member(node, key);
    return value ? json::asNumber(*value).value_or(0) : 0;
}

// The workspace's name and the scratchpad flag are passed down by value, so they hold for
// everything below the node that set them and do not leak into its siblings.
void swayCollectViews(const Json& node, bool inScratchpad, std::string workspace,
                      int floatingPlace, std::vector<SwayIpc::View>& out) {
    if (!node.is_object()) return;
    if (swayText(node, "type") == "workspace") workspace = swayText(node, "name");
    if (workspace == "__i3_scratch") inScratchpad = true;
    // Only windows carry a process.
    if (const Json* pid = json::member(node, "pid")) {
        SwayIpc::View view;
        view.id = json::asIntegral(node.value("id", Json())).value_or(0);
        view.appID = swayText(node, "app_id");
        if (view.appID.empty()) {
            if (const Json* x11 = json::member(node, "window_properties"))
                view.appID = swayText(*x11, "class");
        }
        view.pid = static_cast<std::int32_t>(json::asIntegral(*pid).value_or(0));
        view.title = swayText(node, "name");
        if (const Json* rect = json::member(node, "rect"); rect && rect->is_object()) {
            view.frame = BrowserBounds{swayNumber(*rect, "x"), swayNumber(*rect, "y"),
                                       swayNumber(*rect, "width"), swayNumber(*rect, "height")};
        }
        view.inScratchpad = inScratchpad;
        view.floating = swayText(node, "type") == "floating_con";
        view.sticky = node.value("sticky", false);
        if (const Json* mode = json::member(node, "fullscreen_mode"))
            view.fullScreen = static_cast<int>(json::asIntegral(*mode).value_or(0));
        view.workspace = workspace;
        view.focused = node.value("focused", false);
        view.visible = node.value("visible", false);
        view.floatingPlace = floatingPlace;
        out.push_back(std::move(view));
    }
    // The children in the order they were focused, the one focused last
    // first; those never focused after them. A workspace lists its floating
    // windows as they lie, the lowest first.
    std::vector<std::pair<const Json*, int>> children;
    // A tiled child takes over the place given to its parent: -1 among the tiles, but 1 for each
    // window inside a floating container at place 1.
    if (const Json* listed = json::member(node, "nodes"); listed && listed->is_array()) {
        for (const Json& child : *listed) children.emplace_back(&child, floatingPlace);
    }
    if (const Json* listed = json::member(node, "floating_nodes"); listed && listed->is_array()) {
        // Places are counted in the listed order, before the sort by focus below, and travel with
        // their child through it.
        int place = 0;
        for (const Json& child : *listed) children.emplace_back(&child, place++);
    }
    std::vector<std::int64_t> focusOrder;
    if (const Json* focus = json::member(node, "focus"); focus && focus->is_array()) {
        for (const Json& id : *focus) focusOrder.push_back(json::asIntegral(id).value_or(-1));
    }
    // A child missing from the focus list ranks at the list's size, behind every listed one, and
    // the stable sort keeps such children as they were listed. With children 5, 7, 9 and focus [9,
    // 5] the ranks are 1, 2, 0, so the order is 9, 5, 7. The defaults -1 and -2 differ so that two
    // unreadable ids do not match.
    const auto rank = [&](const Json* child) {
        const auto id = json::asIntegral(child->value("id", Json())).value_or(-2);
        return std::find(focusOrder.begin(), focusOrder.end(), id) - focusOrder.begin();
    };
    std::stable_sort(children.begin(), children.end(),
                     [&](const auto& a, const auto& b) { return rank(a.first) < rank(b.first); });
    for (const auto& [child, place] : children)
        swayCollectViews(*child, inScratchpad, workspace, place, out);
}

std::string swayCriteria(std::int64_t id) { return "[con_id=" + std::to_string(id) + "] "; }

// Rounded to whole pixels, halves away from zero: 10.5 becomes "11 px".
std::string swayPixels(double value) { return std::to_string(std::lround(value)) + " px"; }

}  // namespace

// Only settles the path and does not connect, so a value returned here does not yet mean that sway
// answers.
std::optional<SwayIpc> SwayIpc::at(std::optional<std::string> socket) {
    if (!socket) {
        const char* given = std::getenv("SWAYSOCK");
        if (!given || !*given) return std::nullopt;
        socket = given;
    }
    return SwayIpc(*socket);
}

int SwayIpc::connectSocket() const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Using >= leaves room for the closing zero, which the copy below includes.
    if (socket_.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, socket_.c_str(), socket_.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // A sway that stops answering never holds the main loop for long.
    timeval limit{2, 0};
    // Set before connect(), which the send limit bounds too. The limit counts for each call anew,
    // and it stays on the sockets kept by subscribe().
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::optional<std::string> SwayIpc::request(std::uint32_t type, const std::string& payload) const {
    const int fd = connectSocket();
    if (fd < 0) return std::nullopt;
    std::optional<std::string> answer;
    if (swayIpcSend(fd, type, payload)) {
        // An answer of another type than the request's is treated as no answer.
        if (auto message = swayIpcReceive(fd); message && message->first == type)
            answer = std::move(message->second);
    }
    ::close(fd);
    return answer;
}

std::optional<std::vector<SwayIpc::View>> SwayIpc::views() const {
    auto answer = request(swayGetTree, "");
    if (!answer) return std::nullopt;
    auto tree = json::parse(*answer);
    if (!tree) return std::nullopt;
    std::vector<View> result;
    swayCollectViews(*tree, false, {}, -1, result);
    return result;
}

bool SwayIpc::run(const std::string& command) const {
    return swayIpcSucceeded(request(swayRunCommand, command));
}

bool SwayIpc::hide(std::int64_t id) const { return run(swayCriteria(id) + "move scratchpad"); }

bool SwayIpc::bringBack(std::int64_t id, bool floating) const {
    // Focusing a window of the scratchpad shows it; it shows floating.
    if (!focus(id)) return false;
    // If this second command fails, the result is false although the window is already shown and
    // focused.
    return floating || run(swayCriteria(id) + "floating disable");
}

bool SwayIpc::focus(std::int64_t id) const { return run(swayCriteria(id) + "focus"); }

// The commas keep the criteria in force for each command of the list; a semicolon would end them
// and the rest would act on whatever has the focus. The result is true only if every step
// succeeded.
bool SwayIpc::place(std::int64_t id, const BrowserBounds& frame) const {
    // Brought to the workspace in view first (sway moves no sticky window,
    // and focusing one elsewhere would take the person there); floating
    // windows lie above the tiled ones, the one focused last on top; a
    // sticky one goes along to the workspace in view.
    return run(swayCriteria(id) + "sticky disable, move container to workspace current, " +
               "focus, fullscreen disable, floating enable, border none, sticky enable, " +
               "opacity 1, resize set width " + swayPixels(frame.width) + " height " +
               swayPixels(frame.height) + ", move absolute position " + swayPixels(frame.x) + " " +
               swayPixels(frame.y));
}

bool SwayIpc::makeOpaque(std::int64_t id) const { return run(swayCriteria(id) + "opacity 1"); }

bool SwayIpc::endFullScreen(std::int64_t id) const {
    return run(swayCriteria(id) + "fullscreen disable");
}

std::optional<SwayIpc::Events> SwayIpc::subscribe(const std::vector<std::string>& kinds) const {
    const int fd = connectSocket();
    if (fd < 0) return std::nullopt;
    // Owns the descriptor from here on, so each early return below closes it.
    Events events(fd);
    const Json list(kinds);
    auto answer = swayIpcSend(fd, swaySubscribe, list.dump()) ? swayIpcReceive(fd) : std::nullopt;
    if (!answer || answer->first != swaySubscribe) return std::nullopt;
    auto reply = json::parseObject(answer->second);
    if (!reply || reply->value("success", false) != true) return std::nullopt;
    return events;
}

// The source is left with -1, which its destructor does not close; otherwise both objects would
// close the same descriptor.
SwayIpc::Events::Events(Events&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SwayIpc::Events& SwayIpc::Events::operator=(Events&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

SwayIpc::Events::~Events() {
    if (fd_ >= 0) ::close(fd_);
}

// Reads one whole message and blocks for it, up to the socket's time limit, so calling it before
// fd() is readable can end in nullopt just because nothing happened. After a nullopt the stream
// may stand in the middle of a message, so the connection should be dropped.
std::optional<SwayIpc::Events::Event> SwayIpc::Events::next() {
    if (fd_ < 0) return std::nullopt;
    auto message = swayIpcReceive(fd_);
    if (!message) return std::nullopt;
    return Event{message->first, std::move(message->second)};
}

}  // namespace tovren

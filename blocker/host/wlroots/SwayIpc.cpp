#include "blocker/host/wlroots/SwayIpc.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "support/Json.h"

namespace tovren {

namespace {

constexpr char swayIpcMagic[] = "i3-ipc";
constexpr std::uint32_t swayRunCommand = 0;
constexpr std::uint32_t swayGetTree = 4;

bool swayIpcWriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool swayIpcReadAll(int fd, char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void swayCollectViews(const Json& node, bool inScratchpad, std::vector<SwayIpc::View>& out) {
    if (!node.is_object()) return;
    if (const Json* name = json::member(node, "name");
        name && json::asString(*name) == "__i3_scratch") {
        inScratchpad = true;
    }
    const Json* appID = json::member(node, "app_id");
    const Json* pid = json::member(node, "pid");
    if (appID && pid) {
        SwayIpc::View view;
        view.id = json::asIntegral(node.value("id", Json())).value_or(0);
        view.appID = json::asString(*appID).value_or("");
        view.pid = static_cast<std::int32_t>(json::asIntegral(*pid).value_or(0));
        view.inScratchpad = inScratchpad;
        view.floating = node.value("type", std::string()) == "floating_con";
        view.focused = node.value("focused", false);
        out.push_back(std::move(view));
    }
    for (const char* list : {"nodes", "floating_nodes"}) {
        if (const Json* children = json::member(node, list); children && children->is_array()) {
            for (const Json& child : *children) swayCollectViews(child, inScratchpad, out);
        }
    }
}

}  // namespace

std::optional<SwayIpc> SwayIpc::at(std::optional<std::string> socket) {
    if (!socket) {
        const char* given = std::getenv("SWAYSOCK");
        if (!given || !*given) return std::nullopt;
        socket = given;
    }
    return SwayIpc(*socket);
}

std::optional<std::string> SwayIpc::request(std::uint32_t type, const std::string& payload) const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_.size() >= sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path, socket_.c_str(), socket_.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    // A sway that stops answering never holds the main loop for long.
    timeval limit{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::optional<std::string> answer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        std::string message(swayIpcMagic, 6);
        const auto length = static_cast<std::uint32_t>(payload.size());
        message.append(reinterpret_cast<const char*>(&length), 4);
        message.append(reinterpret_cast<const char*>(&type), 4);
        message += payload;
        char header[14];
        if (swayIpcWriteAll(fd, message.data(), message.size()) &&
            swayIpcReadAll(fd, header, sizeof header) &&
            std::memcmp(header, swayIpcMagic, 6) == 0) {
            std::uint32_t size = 0;
            std::memcpy(&size, header + 6, 4);
            std::string body(size, '\0');
            if (size <= 64u << 20 && swayIpcReadAll(fd, body.data(), size)) answer = std::move(body);
        }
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
    swayCollectViews(*tree, false, result);
    return result;
}

bool SwayIpc::run(const std::string& command) const {
    auto answer = request(swayRunCommand, command);
    if (!answer) return false;
    auto results = json::parse(*answer);
    if (!results || !results->is_array() || results->empty()) return false;
    for (const Json& result : *results) {
        if (!result.is_object() || result.value("success", false) != true) return false;
    }
    return true;
}

bool SwayIpc::hide(std::int64_t id) const {
    return run("[con_id=" + std::to_string(id) + "] move scratchpad");
}

bool SwayIpc::bringBack(std::int64_t id, bool floating) const {
    const std::string criteria = "[con_id=" + std::to_string(id) + "] ";
    // Focusing a window of the scratchpad shows it; it shows floating.
    if (!run(criteria + "focus")) return false;
    return floating || run(criteria + "floating disable");
}

}  // namespace tovren

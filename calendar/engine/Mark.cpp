#include "calendar/engine/Mark.h"

#include <vector>

#include "calendar/engine/CalendarText.h"
#include "support/Url.h"

namespace tovren {
namespace {

constexpr std::string_view scheme = "tovren";

std::string link(std::string_view kind, std::initializer_list<std::string_view> ids) {
    std::string text;
    text.append(scheme).append("://").append(kind);
    for (std::string_view id : ids) {
        text.push_back('/');
        text.append(percentEncode(id));
    }
    return text;
}

// The host exactly as written: the authority after any user part and before
// any port.
std::string_view writtenHost(std::string_view text) {
    std::string_view rest = text.substr(scheme.size() + 3);  // after "tovren://"
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    return authority.substr(0, authority.find(':'));
}

}  // namespace

std::string_view Mark::rawValue(Kind kind) { return kind == Kind::timebox ? "timebox" : "focus"; }

std::optional<Mark::Kind> Mark::kindFromRaw(std::string_view raw) {
    if (raw == "timebox") return Kind::timebox;
    if (raw == "focus") return Kind::focus;
    return std::nullopt;
}

std::string Mark::timebox(std::string_view deviceId, std::string_view taskId,
                          std::string_view sessionUid) {
    return link("timebox", {deviceId, taskId, sessionUid});
}

std::string Mark::focus(std::string_view deviceId, std::string_view sessionId) {
    return link("focus", {deviceId, sessionId});
}

std::optional<Mark> Mark::parse(std::optional<std::string_view> linkText) {
    if (!linkText) return std::nullopt;
    std::string_view text = *linkText;
    // The scheme and host must be written exactly so; the URL splitter
    // lower-cases both.
    if (!text.starts_with("tovren://")) return std::nullopt;
    auto parts = splitUrl(text);
    if (!parts || !parts->hasAuthority) return std::nullopt;
    auto kind = kindFromRaw(writtenHost(text));
    if (!kind) return std::nullopt;

    // Split the still-encoded path at "/" and only then decode each piece,
    // so an encoded "/" stays inside its identifier. As a URL's path
    // components, empty pieces (a trailing or doubled "/") are not
    // identifiers: they are dropped, never read as an empty one.
    std::string_view path = parts->path;
    if (!path.starts_with('/')) return std::nullopt;
    std::vector<std::string> ids;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view piece = path.substr(0, slash);
        path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
        if (piece.empty()) continue;
        auto id = percentDecode(piece);
        if (!id) return std::nullopt;
        ids.push_back(std::move(*id));
    }

    if (*kind == Kind::focus && ids.size() == 2) {
        return Mark{Kind::focus, std::move(ids[0]), std::move(ids[1]), std::nullopt};
    }
    if (*kind == Kind::timebox && ids.size() == 3) {
        return Mark{Kind::timebox, std::move(ids[0]), std::move(ids[1]), std::move(ids[2])};
    }
    return std::nullopt;
}

bool operator==(const Mark& a, const Mark& b) {
    return a.kind == b.kind && calendartext::equal(a.deviceId, b.deviceId) &&
           calendartext::equal(a.taskId, b.taskId) &&
           calendartext::equal(a.sessionUid, b.sessionUid);
}

}  // namespace tovren

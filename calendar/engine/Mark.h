#pragma once
// Ownership marks: the link stored in every event the application writes,
// saying what the event mirrors and which machine wrote it.
//
//   timebox: tovren://timebox/<deviceId>/<taskId>/<sessionUid>
//   focus:   tovren://focus/<deviceId>/<focus session id>
//
// Every identifier is percent-encoded when a link is built and decoded when
// one is read, so identifiers holding "/", "?", "#", "%" or spaces come back
// unchanged and different identifiers never share a link. Identifiers are
// never empty: a link is read as a URL's path components, which drops the
// empty pieces of a trailing or doubled "/".
#include <optional>
#include <string>
#include <string_view>

namespace tovren {

struct Mark {
    enum class Kind { timebox, focus };

    Kind kind = Kind::timebox;
    std::string deviceId;
    // For a focus mark: the focus session's identifier.
    std::string taskId;
    // Present on timebox marks, absent on focus marks.
    std::optional<std::string> sessionUid;

    static std::string_view rawValue(Kind kind);
    // Exact match of "timebox" or "focus".
    static std::optional<Kind> kindFromRaw(std::string_view raw);

    static std::string timebox(std::string_view deviceId, std::string_view taskId,
                               std::string_view sessionUid);
    static std::string focus(std::string_view deviceId, std::string_view sessionId);

    // The mark a link holds, or nullopt for anything that is not one.
    static std::optional<Mark> parse(std::optional<std::string_view> link);

    // Identifiers compare under canonical equivalence.
    friend bool operator==(const Mark& a, const Mark& b);
};

}  // namespace tovren

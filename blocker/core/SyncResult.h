#pragma once
// The answer to a session report from the page.
#include <optional>
#include <string>

namespace tovren {

struct SyncResult {
    enum class Kind { accepted, ignored };

    Kind kind = Kind::ignored;
    // A freshly offered arm token (accepted only).
    std::optional<std::string> armToken;

    static SyncResult accepted(std::optional<std::string> token = std::nullopt) {
        return SyncResult{Kind::accepted, std::move(token)};
    }
    static SyncResult ignored() { return SyncResult{Kind::ignored, std::nullopt}; }

    friend bool operator==(const SyncResult&, const SyncResult&) = default;
};

}  // namespace tovren

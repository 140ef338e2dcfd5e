#pragma once
// The installed desktop entries, for naming an app by its desktop-entry id
// (what "app:" items name) from the id a Wayland compositor reports: the
// entry whose StartupWMClass or file name matches it, ignoring case.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tovren {

class DesktopEntryIds {
public:
    // Reads "*.desktop" in `folders` (default: the XDG data folders'
    // "applications"); an earlier folder wins.
    static DesktopEntryIds load(std::optional<std::vector<std::string>> folders = std::nullopt);

    // The entry's id for `appID`; `appID` itself when no entry matches.
    std::string resolve(const std::string& appID) const;

private:
    std::map<std::string, std::string> idsByLowerName_;
    std::map<std::string, std::string> idsByLowerWMClass_;
};

}  // namespace tovren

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

    DesktopEntryIds() = default;
    // The entries known, by lower-cased id and by lower-cased StartupWMClass.
    DesktopEntryIds(std::map<std::string, std::string> idsByLowerName,
                    std::map<std::string, std::string> idsByLowerWMClass);

    // The id of the entry whose StartupWMClass, else whose id, is `name`
    // (case ignored); none when no entry matches.
    std::optional<std::string> find(const std::string& name) const;

    // The entry's id for `appID`; `appID` itself when no entry matches.
    std::string resolve(const std::string& appID) const;

private:
    std::map<std::string, std::string> idsByLowerName_;
    std::map<std::string, std::string> idsByLowerWMClass_;
};

}  // namespace tovren

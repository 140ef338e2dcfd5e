#pragma once
// The installed desktop entries, for naming an app by its desktop-entry id
// (what "app:" items name): from the id a Wayland compositor or a window
// reports (the entry whose StartupWMClass or file name matches it, ignoring
// case), and from what each entry's Exec runs.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tovren {

class DesktopEntryIds {
public:
    // What an entry's Exec runs.
    struct Command {
        std::string id;
        // The program as written (after "env" and its settings).
        std::string program;
        // The program found through PATH, its links followed; empty when it
        // is not found.
        std::filesystem::path resolved;
        // When the program is a script: the interpreter its first line names,
        // found as the program is; else empty.
        std::filesystem::path interpreter;
        // The arguments that are neither options nor field codes (a script
        // that an interpreter runs, a file a program opens): a process of the
        // program that carries them all is this entry's before one of
        // another entry of the program; one started without them is still
        // an app of the program.
        std::vector<std::string> operands;
        // Its options ("--app-id=x"), which a process of it may lack, and
        // the window class an option gives its window ("Probe" in
        // "-name Probe" where the entry's StartupWMClass is Probe): a
        // process of the program started under another class is still
        // this app.
        std::vector<std::string> options;

        friend bool operator==(const Command&, const Command&) = default;
    };

    // Reads "*.desktop" in `folders` (default: the XDG data folders'
    // "applications"); an earlier folder wins.
    static DesktopEntryIds load(std::optional<std::vector<std::string>> folders = std::nullopt);

    DesktopEntryIds() = default;
    // The entries known, by lower-cased id and by lower-cased StartupWMClass,
    // and what they run.
    DesktopEntryIds(std::map<std::string, std::string> idsByLowerName,
                    std::map<std::string, std::string> idsByLowerWMClass,
                    std::vector<Command> commands = {});

    // The id of the entry whose StartupWMClass, else whose id, is `name`
    // (case ignored); none when no entry matches.
    std::optional<std::string> find(const std::string& name) const;
    // The id of the entry whose id is `id` (case ignored).
    std::optional<std::string> withID(const std::string& id) const;

    // The entry's id for `appID`; `appID` itself when no entry matches.
    std::string resolve(const std::string& appID) const;

    // What the entries run, in the order they were read.
    const std::vector<Command>& commands() const { return commands_; }

    // An Exec value's command: nullopt when it cannot be parsed.
    // `windowClass` is the entry's StartupWMClass, if any.
    static std::optional<Command> commandOf(const std::string& id, const std::string& exec,
                                            const std::string& windowClass = {});

private:
    std::map<std::string, std::string> idsByLowerName_;
    std::map<std::string, std::string> idsByLowerWMClass_;
    std::vector<Command> commands_;
};

}  // namespace tovren

#pragma once
// Which app a window belongs to, named by its desktop-entry id (what "app:"
// items name), for every desktop that tells a window's process: first by the
// process, which an app cannot rename (a browser started with another window
// class is still that browser): the Flatpak application id its sandbox
// records, else the installed entry whose Exec runs its program (the program
// itself, a script the process runs, or one of the same name where a wrapper
// script starts the real program, as Debian's /usr/bin/chromium starts
// /usr/lib/chromium/chromium), whatever arguments the process was started
// with; where several entries run that program, the one whose arguments the
// process carries, else the one the window's names name; only then by the
// names the window gives itself (an application id, the X11 window class).
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "blocker/host/DesktopEntryIds.h"

namespace tovren {

// The names a window gives itself: an application id (GTK's on X11, a
// Wayland app id), and the instance and class of its X11 WM_CLASS.
struct WindowNames {
    std::string applicationID;
    std::string instance;
    std::string className;
};

class AppResolver {
public:
    // What is read of a process; the system's /proc by default.
    struct ProcessFacts {
        std::function<std::optional<std::string>(pid_t)> flatpakAppID;
        std::function<std::optional<std::filesystem::path>(pid_t)> executable;
        std::function<std::optional<std::vector<std::string>>(pid_t)> commandLine;

        static ProcessFacts system();
    };

    AppResolver() : AppResolver(DesktopEntryIds()) {}
    explicit AppResolver(DesktopEntryIds entries, ProcessFacts process = ProcessFacts::system());

    // The app of a window of process `pid` (0 when not known) with these
    // names; empty when nothing names it.
    std::string appOf(std::int32_t pid, const WindowNames& names) const;
    // The app by the window's names alone: the installed entry they name,
    // else the application id, else the class as it is.
    std::string appOfNames(const WindowNames& names) const;

    const DesktopEntryIds& entries() const { return entries_; }

private:
    std::optional<std::string> appOfProgram(pid_t pid, const WindowNames& names) const;

    DesktopEntryIds entries_;
    ProcessFacts process_;
};

}  // namespace tovren

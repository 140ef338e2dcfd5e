#include "blocker/host/AppResolver.h"

#include <algorithm>
#include <initializer_list>
#include <tuple>
#include <utility>
#include <system_error>

#include "platform/ProcessInfo.h"

namespace tovren {

namespace {

namespace fs = std::filesystem;

// How closely an entry's command names a process; more is closer.
enum class Closeness { none, sameName, sameProgram, script };

fs::path canonicalOr(const fs::path& path) {
    std::error_code error;
    fs::path real = fs::canonical(path, error);
    return error ? path : real;
}

Closeness closeness(const DesktopEntryIds::Command& command, const fs::path& executable,
                    const std::vector<std::string>& words) {
    // Every operand of the entry is on the process's command line.
    for (const auto& operand : command.operands) {
        if (std::find(words.begin() + std::min<std::size_t>(1, words.size()), words.end(),
                      operand) == words.end())
            return Closeness::none;
    }
    // The entry's script run by the interpreter it names: the first word
    // after the interpreter's options is the script.
    if (!command.interpreter.empty() && executable == command.interpreter) {
        for (std::size_t i = 1; i < words.size(); ++i) {
            if (words[i].starts_with('-')) continue;
            if (canonicalOr(words[i]) == command.resolved) return Closeness::script;
            break;
        }
    }
    if (!command.resolved.empty() && executable == command.resolved) return Closeness::sameProgram;
    // A wrapper script starts the real program elsewhere under its name.
    const fs::path name = executable.filename();
    if (name == fs::path(command.program).filename() ||
        (!command.resolved.empty() && name == command.resolved.filename()))
        return Closeness::sameName;
    return Closeness::none;
}

}  // namespace

AppResolver::ProcessFacts AppResolver::ProcessFacts::system() {
    return {[](pid_t pid) { return ProcessInfo::flatpakAppID(pid); },
            [](pid_t pid) { return ProcessInfo::executable(pid); },
            [](pid_t pid) { return ProcessInfo::commandLine(pid); }};
}

AppResolver::AppResolver(DesktopEntryIds entries, ProcessFacts process)
    : entries_(std::move(entries)), process_(std::move(process)) {}

std::string AppResolver::appOf(std::int32_t pid, const WindowNames& names) const {
    if (pid > 0) {
        if (auto id = process_.flatpakAppID ? process_.flatpakAppID(pid) : std::nullopt)
            return entries_.withID(*id).value_or(*id);
        if (auto id = appOfProgram(pid, names)) return *id;
    }
    return appOfNames(names);
}

std::optional<std::string> AppResolver::appOfProgram(pid_t pid, const WindowNames& names) const {
    auto executable = process_.executable ? process_.executable(pid) : std::nullopt;
    if (!executable) return std::nullopt;
    const auto words =
        (process_.commandLine ? process_.commandLine(pid) : std::nullopt)
            .value_or(std::vector<std::string>{});
    // The closest entries: of two that run the same program, the one whose
    // operands the process carries (a script run by "python3"), then the one
    // with fewer options the process was started without (the browser
    // itself before one of its web apps, whose windows are the browser's).
    using Key = std::tuple<Closeness, std::size_t, std::ptrdiff_t>;
    std::optional<Key> best;
    std::vector<std::string> closest;
    for (const auto& command : entries_.commands()) {
        const Closeness c = closeness(command, *executable, words);
        if (c == Closeness::none) continue;
        std::ptrdiff_t missing = 0;
        for (const auto& option : command.options) {
            if (std::find(words.begin(), words.end(), option) == words.end()) ++missing;
        }
        const Key key{c, command.operands.size(), -missing};
        if (best && key < *best) continue;
        if (!best || key > *best) closest.clear();
        best = key;
        closest.push_back(command.id);
    }
    if (closest.empty()) return std::nullopt;
    // Entries alike for the process: the one the window names, else the same
    // one every time.
    const std::string named = appOfNames(names);
    if (std::find(closest.begin(), closest.end(), named) != closest.end()) return named;
    return *std::min_element(closest.begin(), closest.end());
}

std::string AppResolver::appOfNames(const WindowNames& names) const {
    // Some compositors hand the entry's file name on with its extension.
    std::string applicationID = names.applicationID;
    if (applicationID.ends_with(".desktop")) applicationID.resize(applicationID.size() - 8);
    for (const std::string* candidate :
         std::initializer_list<const std::string*>{&applicationID, &names.className,
                                                   &names.instance}) {
        if (candidate->empty()) continue;
        if (auto found = entries_.find(*candidate)) return *found;
    }
    // No installed entry: the application id, else the class as it is.
    if (!applicationID.empty()) return applicationID;
    return !names.className.empty() ? names.className : names.instance;
}

}  // namespace tovren

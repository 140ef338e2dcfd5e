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

// By the program alone: a process of an entry's program is that entry's app
// whatever it was started with (another file, another window class).
Closeness closeness(const DesktopEntryIds::Command& command, const fs::path& executable,
                    const std::vector<std::string>& words) {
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
    const auto carried = [&](const std::vector<std::string>& arguments) {
        return static_cast<std::size_t>(
            std::count_if(arguments.begin(), arguments.end(), [&](const std::string& argument) {
                return std::find(words.begin() + std::min<std::size_t>(1, words.size()),
                                 words.end(), argument) != words.end();
            }));
    };
    // The closest entries: of several that run the process's program, one
    // whose operands the process all carries, by how closely it runs the
    // program, then the more operands the closer (a script run by
    // "python3" before the interpreter's own entry, which is the same
    // process running another script), then the fewer options the process
    // was started without (the browser itself before one of its web apps,
    // whose windows are the browser's). Only where none has all its
    // operands carried (the app started with other arguments) are the others
    // weighed, by how closely they run the program alone, and the window's
    // names tell them apart.
    using Key = std::tuple<bool, Closeness, std::size_t, std::ptrdiff_t>;
    std::optional<Key> best;
    std::vector<std::string> closest;
    for (const auto& command : entries_.commands()) {
        const Closeness c = closeness(command, *executable, words);
        if (c == Closeness::none) continue;
        const bool allOperands = carried(command.operands) == command.operands.size();
        const auto optionsLacked =
            static_cast<std::ptrdiff_t>(command.options.size() - carried(command.options));
        const Key key = allOperands ? Key{true, c, command.operands.size(), -optionsLacked}
                                    : Key{false, c, 0, 0};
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

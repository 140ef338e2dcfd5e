/*
 * Walks /proc once per call, follows each process's executable link to the bundle around it and
 * compares that bundle's identifier. Processes that cannot be read are skipped, and an error while
 * listing ends the walk with what was found so far.
 */
#include "platform/RunningApplications.h"

#include <map>
#include <optional>
#include <string>
#include <system_error>

#include "platform/Bundle.h"

namespace tovren::RunningApplications {

std::vector<pid_t> withBundleIdentifier(std::string_view identifier) {
    namespace fs = std::filesystem;
    std::vector<pid_t> found;
    // Several processes may run from one bundle; read each Info.plist once.
    std::map<fs::path, std::optional<std::string>> identifiers;
    std::error_code error;
    for (fs::directory_iterator entry("/proc", error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        // Process folders have all-digit names, such as "1234"; this also makes the later
        // conversion to a number possible.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code linkError;
        const fs::path executable = fs::read_symlink(entry->path() / "exe", linkError);
        if (linkError) continue;  // another user's process, a kernel thread, or gone meanwhile
        const auto bundle = Bundle::containing(executable);
        if (!bundle) continue;
        auto known = identifiers.find(bundle->root);
        // A bundle without an identifier is remembered too, as nullopt, and never matches.
        if (known == identifiers.end()) {
            known =
                identifiers.emplace(bundle->root, bundle->info.string("CFBundleIdentifier")).first;
        }
        if (known->second && *known->second == identifier)
            found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

}  // namespace tovren::RunningApplications

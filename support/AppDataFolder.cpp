/*
 * Finds the user's home folder and, from it, the application's data folder, without touching the
 * disk beyond the password database. Environment values are tried first and count only when
 * absolute; the password database is the fallback. The overloads without arguments pass in the
 * real environment and database.
 */
#include "support/AppDataFolder.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "support/Environment.h"

namespace tovren {

std::optional<std::filesystem::path> passwordDatabaseHome() {
    // Room for long entries even where the system suggests a small buffer.
    const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no suggestion; the larger value then wins, so both -1 and 1024
    // become 16384.
    std::vector<char> buffer(static_cast<std::size_t>(std::max(suggested, 16384L)));
    passwd entry{};
    passwd* found = nullptr;
    // A user without an entry gives 0 with `found` null, so both are checked. `pw_dir` points into
    // `buffer`, so the path is copied from it before the return.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] != '\0') {
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> homeFolder(const VariableLookup& variable,
                                                const HomeLookup& passwordHome) {
    if (auto value = variable("HOME"); value && !value->empty() && value->front() == '/')
        return std::filesystem::path(*value);
    if (auto entry = passwordHome(); entry && entry->is_absolute()) return entry;
    return std::nullopt;
}

std::optional<std::filesystem::path> homeFolder() {
    return homeFolder(environmentValue, passwordDatabaseHome);
}

std::optional<std::filesystem::path> applicationDataFolder(const VariableLookup& variable) {
    // A relative XDG_DATA_HOME is ignored, as the XDG base directory rules say.
    if (auto base = variable("XDG_DATA_HOME"); base && !base->empty() && (*base)[0] == '/') {
        return std::filesystem::path(*base) / "Tovren";
    }
    // With XDG_DATA_HOME "data" and HOME "/home/ana", this gives /home/ana/.local/share/Tovren.
    const auto home = homeFolder(variable, passwordDatabaseHome);
    if (!home) return std::nullopt;
    return *home / ".local" / "share" / "Tovren";
}

std::filesystem::path applicationDataFolder() {
    if (auto folder = applicationDataFolder(environmentValue)) return *folder;
    throw std::runtime_error("no home folder");
}

}  // namespace tovren

#include "support/AppDataFolder.h"

#include <pwd.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/Environment.h"

namespace tovren {

namespace {

std::filesystem::path homeFolder() {
    if (auto home = environmentValue("HOME"); home && !home->empty()) {
        return *home;
    }
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] != '\0') {
        return found->pw_dir;
    }
    throw std::runtime_error("no home folder");
}

}  // namespace

std::filesystem::path applicationDataFolder() {
    // A relative XDG_DATA_HOME is ignored, as the XDG base directory rules say.
    if (auto base = environmentValue("XDG_DATA_HOME");
        base && !base->empty() && (*base)[0] == '/') {
        return std::filesystem::path(*base) / "Tovren";
    }
    return homeFolder() / ".local" / "share" / "Tovren";
}

}  // namespace tovren

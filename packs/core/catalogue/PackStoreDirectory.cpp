#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "packs/core/catalogue/PackStore.h"

namespace tovren {

namespace {

std::string valueOf(const std::map<std::string, std::string>& environment, const char* name) {
    auto found = environment.find(name);
    return found == environment.end() ? std::string() : found->second;
}

std::filesystem::path passwordHome() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] != '\0') {
        return found->pw_dir;
    }
    return "/";
}

}  // namespace

std::filesystem::path PackStore::directory(const std::map<std::string, std::string>& environment) {
    if (auto dataDir = valueOf(environment, "TOVREN_DATA_DIR"); !dataDir.empty()) {
        return std::filesystem::path(dataDir) / "packs";
    }
    std::filesystem::path dataHome;
    // A relative XDG_DATA_HOME is ignored, as the XDG base directory rules say.
    if (auto xdg = valueOf(environment, "XDG_DATA_HOME"); !xdg.empty() && xdg.front() == '/') {
        dataHome = xdg;
    } else {
        auto home = valueOf(environment, "HOME");
        dataHome =
            (home.empty() ? passwordHome() : std::filesystem::path(home)) / ".local" / "share";
    }
    return dataHome / "Tovren" / "packs";
}

}  // namespace tovren

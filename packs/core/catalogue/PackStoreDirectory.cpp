/*
 * Builds the pack store's path from the environment map it is given: TOVREN_DATA_DIR if set,
 * otherwise the application data folder, with "packs" appended in both cases.
 */
#include "packs/core/catalogue/PackStore.h"
#include "support/AppDataFolder.h"

namespace tovren {

std::filesystem::path PackStore::directory(const std::map<std::string, std::string>& environment) {
    auto variable = [&environment](const char* name) -> std::optional<std::string> {
        auto found = environment.find(name);
        if (found == environment.end()) return std::nullopt;
        return found->second;
    };
    // An empty value counts as unset; used as it is, it would yield the relative path "packs".
    if (auto dataDir = variable("TOVREN_DATA_DIR"); dataDir && !dataDir->empty()) {
        return std::filesystem::path(*dataDir) / "packs";
    }
    // Without any home folder, the data folder stands under the root.
    return applicationDataFolder(variable).value_or(std::filesystem::path("/") / ".local" /
                                                    "share" / "Tovren") /
           "packs";
}

}  // namespace tovren

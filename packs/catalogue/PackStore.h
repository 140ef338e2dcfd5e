#pragma once
// The archive-era pack store, and the location of the pack root that the
// live store uses too.
#include <filesystem>
#include <map>
#include <string>

namespace tovren {

class PackStore {
public:
    // TOVREN_DATA_DIR/packs when that variable is set and not empty; else
    // the packs folder of the application's data folder
    // ($XDG_DATA_HOME/Tovren/packs, ~/.local/share/Tovren/packs), read from
    // the given environment. Creates nothing.
    static std::filesystem::path directory(const std::map<std::string, std::string>& environment);
};

}  // namespace tovren

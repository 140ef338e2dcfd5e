#pragma once
// Which build each mode plays, decided once per start from the installed
// builds, the builds shipped in the bundle and archive-era builds. Prefers
// the catalogue's release, but never swaps to a release that still misses
// pieces while an older one is complete, and keeps an archive-era build
// while it still holds pieces the streamed build has not got.
#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "packs/core/catalogue/StreamBuild.h"
#include "packs/core/catalogue/StreamIndex.h"

namespace tovren {

// The build a mode plays.
using Active = std::variant<StreamBuild, LegacyBuild>;

const std::string& activeId(const Active& active);
const std::filesystem::path& activeDirectory(const Active& active);

struct ActiveChoice {
    std::map<std::string, Active> active;  // mode -> build
    std::vector<LegacyBuild> superseded;   // archive-era builds to delete

    using IsCached = std::function<bool(const std::string& sha)>;

    static bool isComplete(const StreamBuild& build, const IsCached& isCached);
    static ActiveChoice decide(const StreamIndex* index, const std::vector<StreamBuild>& installed,
                               const std::map<std::string, StreamBuild>& bundled,
                               const std::vector<LegacyBuild>& legacy, const IsCached& isCached);
};

}  // namespace tovren

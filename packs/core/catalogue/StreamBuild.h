#pragma once
// The two build records the streaming side passes around: a build ready to
// stream (installed, or shipped in the application bundle) and a build left
// in the archive-era layout.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "packs/core/catalogue/Delivery.h"
#include "packs/core/catalogue/StreamIndex.h"

namespace tovren {

struct StreamBuild {
    StreamEntry entry;                // the catalogue entry the build was verified against
    Delivery delivery;                // parsed and checked
    std::filesystem::path directory;  // holds the build's JSON files
    bool bundled = false;             // shipped in the application bundle

    const std::string& mode() const { return entry.mode; }
    const std::string& id() const { return entry.id; }
    const std::string& release() const { return entry.release; }

    friend bool operator==(const StreamBuild&, const StreamBuild&) = default;
};

struct LegacyBuild {
    std::string mode;
    std::string id;
    std::string build;
    std::filesystem::path directory;
    std::map<std::string, std::int64_t> pieces;  // file name -> bytes

    friend bool operator==(const LegacyBuild&, const LegacyBuild&) = default;
};

}  // namespace tovren

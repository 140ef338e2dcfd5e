#pragma once
// The packs shipped in the application bundle: a signed catalogue, a build
// per entry and the opening pieces of each, so a mode can start playing
// before anything is fetched. Read once at start-up; nothing is written.
//
//   index.json                                  the signed catalogue
//   <mode>/<id>/<release>/{manifest,phrase-graph,delivery}.json
//   <mode>/<id>/<release>/opening/<sha>.opus    pieces of segment 0
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "packs/core/catalogue/StreamBuild.h"
#include "packs/core/catalogue/StreamIndex.h"
#include "support/Encoding.h"

namespace tovren::BundledPacks {

struct Contents {
    StreamIndex index;                                    // verified, raw bytes kept
    std::vector<StreamBuild> builds;                      // catalogue order, bundled
    std::map<std::string, std::filesystem::path> pieces;  // digest -> opening piece file
};

// Nothing when no folder is given, its catalogue can't be read or doesn't
// verify. An entry whose build fails a check is left out silently; an
// opening piece of the wrong size is left out, its build stays.
std::optional<Contents> load(const std::optional<std::filesystem::path>& folder,
                             const Bytes& publicKey, bool allowLoopbackHTTP);

}  // namespace tovren::BundledPacks

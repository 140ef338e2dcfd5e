/*
 * Turns a signed catalogue file into the pack entries this program can play. verified() checks the
 * signature before it parses anything, then the version and the shape of the list; a failure there
 * rejects the whole file. Each element then goes through entry(), which uses urlAllowed() for its
 * address, and an element that fails is merely left out. An empty list is therefore a valid
 * result, distinct from nothing.
 */
#include "packs/core/catalogue/PackIndex.h"

#include <nlohmann/json.hpp>

#include "packs/core/catalogue/PackJson.h"
#include "packs/core/catalogue/PackNames.h"
#include "packs/core/catalogue/StreamIndexV2.h"
#include "support/Json.h"
#include "support/JsonFields.h"
#include "support/Url.h"

namespace tovren::PackIndex {

const std::set<std::int64_t>& players() {
    static const std::set<std::int64_t> supported{3};
    return supported;
}

std::optional<std::vector<PackEntry>> verified(std::string_view file, const Bytes& publicKey,
                                               bool allowLoopbackHTTP) {
    auto payload = StreamIndexV2::signedPayload(file, publicKey);
    if (!payload) return std::nullopt;
    auto document = json::parseObject(*payload);
    if (!document) return std::nullopt;
    auto version = PackJson::whole(json::member(*document, "version"));
    if (!version || *version != 1) return std::nullopt;
    const Json* packs = json::member(*document, "packs");
    if (packs == nullptr || !packs->is_array()) return std::nullopt;
    // A separate pass, because one element that is not an object rejects the whole file, whereas
    // an object with bad fields is only skipped below.
    for (const auto& element : *packs) {
        if (!element.is_object()) return std::nullopt;
    }
    std::vector<PackEntry> entries;
    for (const auto& element : *packs) {
        auto e = entry(element, allowLoopbackHTTP);
        if (!e || !players().contains(e->player)) continue;
        bool taken = false;
        // The first usable entry of a mode wins. Unsupported players are skipped before this
        // point, so an entry for player 4 does not block a later one for player 3 in the same
        // mode.
        for (const auto& kept : entries) taken = taken || kept.mode == e->mode;
        if (!taken) entries.push_back(std::move(*e));
    }
    return entries;
}

// Gives an entry only when every field passes. The slug and hex rules matter beyond tidiness:
// PackStore builds folder and file names from mode, id and build.
std::optional<PackEntry> entry(const nlohmann::json& element, bool allowLoopbackHTTP) {
    if (!element.is_object()) return std::nullopt;
    PackEntry e;
    auto mode = json::stringMember(element, "mode");
    if (!mode || !PackNames::isSlug(*mode)) return std::nullopt;
    e.mode = std::move(*mode);
    auto id = json::stringMember(element, "id");
    if (!id || !PackNames::isSlug(*id) || id->starts_with("test-")) return std::nullopt;
    e.id = std::move(*id);
    auto player = PackJson::whole(json::member(element, "player"));
    if (!player || *player < 1) return std::nullopt;
    e.player = *player;
    auto build = json::stringMember(element, "build");
    if (!build || !PackNames::isHex(*build, 64)) return std::nullopt;
    e.build = std::move(*build);
    auto sha = json::stringMember(element, "sha256");
    if (!sha || !PackNames::isHex(*sha, 64)) return std::nullopt;
    e.sha256 = std::move(*sha);
    // A fraction is cut off before the range check, so 10.7 counts as 10 and 0.5 becomes 0 and is
    // refused.
    auto bytes = PackJson::truncated(json::member(element, "bytes"));
    if (!bytes || *bytes < 1 || *bytes > archiveBytesMax) return std::nullopt;
    e.bytes = *bytes;
    auto url = json::stringMember(element, "url");
    if (!url || !urlAllowed(*url, allowLoopbackHTTP)) return std::nullopt;
    e.url = std::move(*url);
    return e;
}

bool urlAllowed(std::string_view url, bool allowLoopbackHTTP) {
    auto parts = splitUrl(url);
    if (!parts || parts->host.empty()) return false;
    if (parts->user) return false;
    if (parts->schemeAsWritten == "https") return true;
    return allowLoopbackHTTP && parts->schemeAsWritten == "http" &&
           (parts->hostAsWritten == "127.0.0.1" || parts->hostAsWritten == "localhost");
}

}  // namespace tovren::PackIndex

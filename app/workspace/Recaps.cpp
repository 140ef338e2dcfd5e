// Recaps: the page's day and week summaries, all workspaces' in one map in
// "recaps.json", apart from the workspace documents (no revision, not part of
// the whole-document replace).
#include <stdexcept>
#include <system_error>

#include "app/workspace/LocalWorkspaceStore.h"
#include "app/workspace/StoreValues.h"
#include "support/AtomicFile.h"

namespace tovren {

// A missing file reads as an empty map, but a failed read or broken JSON throws, so a caller that
// goes on to write never replaces recaps it could not read. `foreign` may be null; it ends up true
// only when the file parses to something other than an object, and the answer is then an empty map
// as well.
Json LocalWorkspaceStore::recaps(bool* foreign) {
    if (foreign) {
        *foreign = false;
    }
    FileRead read = readWholeFile(recapsFile());
    if (read.status == FileRead::Status::missing) {
        return Json::object();
    }
    if (read.status == FileRead::Status::failed) {
        throw std::system_error(read.error, "recaps.json cannot be read");
    }
    std::optional<Json> map = json::parse(read.bytes);
    if (!map) {
        throw std::runtime_error("recaps.json is not valid JSON");
    }
    if (!map->is_object()) {
        if (foreign) {
            *foreign = true;
        }
        return Json::object();
    }
    return std::move(*map);
}

void LocalWorkspaceStore::writeRecaps(const Json& map) {
    if (!map.is_object()) {
        throw LocalStoreError(LocalStoreError::Case::invalidWorkspace);
    }
    // The text is complete before the file is touched, so a map that cannot be serialised leaves
    // the stored recaps as they were.
    std::string bytes;
    try {
        bytes = json::pretty(map);
    } catch (const json::JsonWriteError&) {
        throw store::unwritable(map);
    }
    atomicReplace(recapsFile(), bytes);
}

Json LocalWorkspaceStore::createRecap(const std::string& ownerId, const Json& body) {
    if (!json::stringOf(json::member(body, "title")) ||
        !json::stringOf(json::member(body, "body"))) {
        throw LocalStoreError(LocalStoreError::Case::invalidRecap);
    }
    // Other members of the body are stored too; the four set below replace whatever the caller
    // sent under those names.
    Json recap = body;
    recap["id"] = store::newShortId();
    recap["userId"] = ownerId;
    // Every kind but the string "week", a missing one included, becomes "day".
    recap["kind"] = json::isString(json::member(body, "kind"), "week") ? "week" : "day";
    recap["createdAt"] = nowMillis();

    bool foreign = false;
    Json map = recaps(&foreign);
    // A file that holds JSON but no map is set aside rather than overwritten.
    if (foreign && !quarantine(recapsFile())) {
        throw std::runtime_error("recaps.json could not be set aside");
    }
    map[recap["id"].get<std::string>()] = recap;
    writeRecaps(map);
    return recap;
}

Json LocalWorkspaceStore::recap(const std::string& recapId) {
    Json map = recaps();
    const Json* entry = json::member(map, recapId);
    if (!json::isObject(entry)) {
        throw LocalStoreError(LocalStoreError::Case::recapNotFound);
    }
    return *entry;
}

void LocalWorkspaceStore::deleteRecap(const std::string& ownerId, const std::string& recapId) {
    Json map = recaps();
    const Json* entry = json::member(map, recapId);
    // Another owner's recap answers the same as an absent one, and nothing is written in either
    // case.
    if (!json::isObject(entry) || !json::isString(json::member(*entry, "userId"), ownerId)) {
        throw LocalStoreError(LocalStoreError::Case::recapNotFound);
    }
    map.erase(recapId);
    writeRecaps(map);
}

}  // namespace tovren

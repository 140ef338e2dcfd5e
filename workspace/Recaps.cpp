/*
 * Keeps recaps in one JSON map, recaps.json in the store's folder, keyed by recap id. Creating and
 * removing read the whole map, change it in memory and replace the file, so two such calls must
 * not overlap or the later write would lose the earlier change.
 */
#include "workspace/Recaps.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "workspace/LocalStoreError.h"
#include "workspace/LocalWorkspaceStore.h"
#include "workspace/StoreValues.h"
#include "support/AtomicFile.h"

namespace tovren {

namespace {

std::filesystem::path recapsFile(const LocalWorkspaceStore& store) {
    return store.root() / "recaps.json";
}

}  // namespace

// Only a missing file counts as an empty map without further notice. A failed read or invalid JSON
// throws, which keeps create() and remove() from replacing contents they could not read. JSON that
// is no object also answers an empty map, but is reported through `foreign` when the caller passes
// it.
Json Recaps::readMap(bool* foreign) {
    if (foreign) {
        *foreign = false;
    }
    FileRead read = readWholeFile(recapsFile(store_));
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

void Recaps::writeMap(const Json& map) {
    if (!map.is_object()) {
        throw LocalStoreError(LocalStoreError::Case::invalidWorkspace);
    }
    std::string bytes;
    // The text is complete before the file is touched, so a value that cannot be serialised leaves
    // the old map in place.
    try {
        bytes = json::pretty(map);
    } catch (const json::JsonWriteError&) {
        throw store::unwritable(map);
    }
    atomicReplace(recapsFile(store_), bytes);
}

Json Recaps::create(const std::string& ownerId, const Json& body) {
    if (!json::stringOf(json::member(body, "title")) ||
        !json::stringOf(json::member(body, "body"))) {
        throw LocalStoreError(LocalStoreError::Case::invalidRecap);
    }
    // The body's other members are kept as sent; the four set below overwrite any the body
    // brought, so a caller cannot choose the id or the owner. A "kind" other than "week" becomes
    // "day".
    Json recap = body;
    recap["id"] = store::newShortId();
    recap["userId"] = ownerId;
    recap["kind"] = json::isString(json::member(body, "kind"), "week") ? "week" : "day";
    recap["createdAt"] = store_.nowMillis();

    bool foreign = false;
    // This must come before writeMap(), which replaces the file at the same path.
    Json stored = readMap(&foreign);
    // A file that holds JSON but no map is set aside rather than overwritten.
    if (foreign && !store_.quarantine(recapsFile(store_))) {
        throw std::runtime_error("recaps.json could not be set aside");
    }
    stored[recap["id"].get<std::string>()] = recap;
    writeMap(stored);
    return recap;
}

Json Recaps::recap(const std::string& recapId) {
    Json stored = readMap();
    const Json* entry = json::member(stored, recapId);
    if (!json::isObject(entry)) {
        throw LocalStoreError(LocalStoreError::Case::recapNotFound);
    }
    return *entry;
}

void Recaps::remove(const std::string& ownerId, const std::string& recapId) {
    Json stored = readMap();
    const Json* entry = json::member(stored, recapId);
    // A recap of another owner gets the same answer as one that does not exist.
    if (!json::isObject(entry) || !json::isString(json::member(*entry, "userId"), ownerId)) {
        throw LocalStoreError(LocalStoreError::Case::recapNotFound);
    }
    stored.erase(recapId);
    writeMap(stored);
}

}  // namespace tovren

/*
 * Keeps catalogue, builds and audio pieces on disk below root_. New pieces are written under
 * _incoming and new builds under _staging, then renamed to their final names, so a reader finds
 * either the whole item or none. Pieces arrive singly through commit and link, or in batches
 * through writePart followed by placeParts, which flushes once for the whole batch. Builds enter
 * through install and are read back by installedBuilds; both rely on readBuild to hold the files
 * against a catalogue entry. clearWorkingFolders deletes unfinished work, so it must not run while
 * a writer is active.
 */
#include "packs/core/catalogue/StreamStore.h"

#include <nlohmann/json.hpp>

#include "packs/core/catalogue/DeliveryCheck.h"
#include "packs/core/catalogue/CacheLimits.h"
#include "packs/core/catalogue/PackNames.h"
#include "packs/core/catalogue/PackStore.h"
#include "packs/core/catalogue/StoreFiles.h"
#include "packs/core/catalogue/StreamIndexV2.h"
#include "support/AtomicFile.h"
#include "support/Crypto.h"
#include "support/Json.h"

namespace tovren {

namespace fs = std::filesystem;

namespace {

// The documents install requires and writes. readBuild spells out the same three names, so a
// change here needs one there.
constexpr const char* jsonFiles[] = {"manifest.json", "phrase-graph.json", "delivery.json"};

// A missing file and an unreadable one both give nothing.
std::optional<std::string> readAll(const fs::path& path) {
    FileRead read = readWholeFile(path);
    if (read.status != FileRead::Status::ok) return std::nullopt;
    return std::move(read.bytes);
}

void createFolders(const fs::path& folder) {
    fs::create_directories(folder);  // throws filesystem_error
}

// Removes the folder when no sub-folder is left in it, files and all.
void removeIfNoSubfolder(const fs::path& folder) {
    if (StoreFiles::children(folder).empty()) StoreFiles::remove(folder);
}

// Removes a build folder, then its id and mode folders once they hold no
// other build.
void removeBuildFolder(const fs::path& directory) {
    // The directory must lie two levels below the folder that is to survive. For
    // builds/focus/rain/<release>, rain goes when it holds no other release, and then focus when
    // it holds no other id. If rain stays, it counts as a sub-folder and keeps focus.
    StoreFiles::remove(directory);
    const fs::path idFolder = directory.parent_path();
    removeIfNoSubfolder(idFolder);
    removeIfNoSubfolder(idFolder.parent_path());
}

// Moves a finished part file into the cache unless the piece is already
// there: a placed piece is never rewritten.
void placePart(const fs::path& part, const fs::path& piece) {
    // Pieces are named by digest, so a file already under this name stands for the same content
    // and the new part can go.
    if (StoreFiles::exists(piece)) {
        StoreFiles::remove(part);
        return;
    }
    // Both paths lie below the root, so the rename puts the finished file in place in one step.
    // Syncing the folder afterwards makes the new name last through a power loss.
    fs::rename(part, piece);
    syncFolder(piece.parent_path());
}

// A working file of its own for each writer: the engine's commits and the
// files queue's adoptions may place the same piece at the same time, and a
// shared name would let one writer remove or rename the other's file.
fs::path partFile(const fs::path& root, std::string_view sha, std::string_view writer) {
    auto tag = randomHex(8);
    if (tag.empty()) tag = std::to_string(reinterpret_cast<std::uintptr_t>(&tag));
    // The name reads <sha>.<writer>-<tag>.part, for example ending in ".commit-" plus the tag and
    // ".part", so leftovers show which path wrote them.
    return root / "_incoming" /
           (std::string(sha) + "." + std::string(writer) + "-" + tag + ".part");
}

}  // namespace

StreamStore::StreamStore(fs::path root) : root_(std::move(root)) {}

// Names under the root that belong to the present layout. legacyBuilds skips them, because
// archive-era mode folders lie directly under the same root.
const std::set<std::string, std::less<>>& StreamStore::reserved() {
    static const std::set<std::string, std::less<>> names{"pieces", "builds", "_incoming",
                                                          "_staging", "_downloads"};
    return names;
}

bool StreamStore::prepare() {
    bool marked = true;
    for (const fs::path& folder : {root_, piecesDir()}) {
        std::error_code ignored;
        fs::create_directories(folder, ignored);
        // The call stands before "&& marked" so that the second folder is marked even if the first
        // failed. A folder that could not be created fails its marking too, which is how that
        // error reaches the result.
        marked = excludeFromBackup(folder) && marked;
    }
    return marked;
}

void StreamStore::clearWorkingFolders() {
    // Part files still being written go as well, and their later rename would fail; call this
    // before any writer starts.
    for (const char* name : {"_incoming", "_staging", "_downloads"})
        StoreFiles::remove(root_ / name);
    // A writer killed while replacing one of the two documents leaves its
    // hidden temporary file behind; nothing else ever looks at it.
    for (const fs::path& item : StoreFiles::entries(root_)) {
        const std::string name = item.filename();
        if (name.starts_with(".index-v2.json.tmp-") || name.starts_with(".wanted.json.tmp-"))
            StoreFiles::remove(item);
    }
}

// The bytes are stored without being verified, so whoever reads them through storedIndexText has
// to check them again.
void StreamStore::saveIndex(std::string_view bytes) {
    createFolders(root_);
    atomicReplace(root_ / "index-v2.json", bytes);
}

std::optional<std::string> StreamStore::storedIndexText() const {
    return readAll(root_ / "index-v2.json");
}

// Listing also cleans up: a release folder that fails any test is deleted. The key and the
// loopback setting must therefore suit the builds on disk; with another key, every installed build
// would be removed.
std::vector<StreamBuild> StreamStore::installedBuilds(const Bytes& publicKey,
                                                      bool allowLoopbackHTTP) {
    std::vector<StreamBuild> builds;
    // children returns a finished list, so deleting folders inside the loops does not disturb the
    // walk.
    for (const fs::path& modeFolder : children(root_ / "builds")) {
        for (const fs::path& idFolder : children(modeFolder)) {
            for (const fs::path& releaseFolder : children(idFolder)) {
                const std::string mode = modeFolder.filename();
                const std::string id = idFolder.filename();
                const std::string release = releaseFolder.filename();
                std::optional<StreamBuild> build;
                // The three folder names must be well formed and must also match a verified entry
                // below, so a build copied under another mode or id is not accepted.
                if (PackNames::isSlug(mode) && PackNames::isSlug(id) &&
                    PackNames::isHex(release, 64)) {
                    // Each build carries the catalogue it was installed with and stays valid after
                    // the store's own catalogue has moved on to a later release.
                    if (auto text = readAll(releaseFolder / "index.json")) {
                        if (auto index = StreamIndexV2::verified(std::move(*text), publicKey,
                                                                 allowLoopbackHTTP)) {
                            for (const auto& e : index->entries) {
                                if (e.mode == mode && e.id == id && e.release == release) {
                                    build = readBuild(releaseFolder, e, false);
                                    break;
                                }
                            }
                        }
                    }
                }
                if (build) {
                    builds.push_back(std::move(*build));
                } else {
                    StoreFiles::remove(releaseFolder);
                }
            }
            // The id folder is tidied before its mode folder, so a mode whose last id has just
            // gone is removed in the same pass.
            removeIfNoSubfolder(idFolder);
        }
        removeIfNoSubfolder(modeFolder);
    }
    return builds;
}

std::vector<LegacyBuild> StreamStore::legacyBuilds() const {
    std::vector<LegacyBuild> builds;
    for (InstalledPack& folder : PackStore::buildFolders(root_)) {
        if (reserved().contains(folder.mode)) continue;
        auto pieces = PackStore::wholePieces(folder.directory);
        // A folder without a usable piece list is passed over but left on disk.
        if (!pieces) continue;
        builds.push_back(LegacyBuild{std::move(folder.mode), std::move(folder.id),
                                     std::move(folder.build), std::move(folder.directory),
                                     std::move(*pieces)});
    }
    return builds;
}

// The two members are read independently, so damage to "modes" does not lose "played". A missing
// or unparsable file gives the default result.
StreamStore::Wanted StreamStore::readWanted() const {
    Wanted result;
    auto text = readAll(root_ / "wanted.json");
    if (!text) return result;
    auto document = json::parseObject(*text);
    if (!document) return result;
    if (const Json* modes = json::member(*document, "modes"); modes && modes->is_array()) {
        std::set<std::string> kept;
        bool allTexts = true;
        for (const auto& item : *modes) {
            // A value that is not a string discards the whole list, while a string that is no slug
            // is only skipped: ["focus", 3] leaves modes at its default.
            if (!item.is_string()) {
                allTexts = false;
                break;
            }
            auto mode = item.get<std::string>();
            if (PackNames::isSlug(mode)) kept.insert(std::move(mode));
        }
        if (allTexts) result.modes = std::move(kept);
    }
    result.played = CacheLimits::parsePlayed(json::member(*document, "played"));
    return result;
}

void StreamStore::saveWanted(const std::set<std::string>& modes,
                             const std::map<std::string, std::int64_t>& played) {
    createFolders(root_);
    Json playedObject = Json::object();
    for (const auto& [mode, stamp] : played) {
        // Only wanted modes keep their stamp: with modes {calm} and played {calm: 5, focus: 7},
        // just calm: 5 is written.
        if (modes.contains(mode)) playedObject[mode] = stamp;
    }
    Json document = Json::object();
    document["modes"] = Json::array();
    for (const auto& mode : modes) document["modes"].push_back(mode);
    document["played"] = std::move(playedObject);
    auto text = json::compact(document);
    // Thrown before the file is touched, so the previous wanted.json stays.
    if (!text) throw json::JsonWriteError("wanted modes cannot be written as JSON");
    atomicReplace(root_ / "wanted.json", *text);
}

std::map<std::string, std::int64_t> StreamStore::cachedPieces() {
    std::map<std::string, std::int64_t> pieces;
    for (const fs::path& item : StoreFiles::entries(piecesDir())) {
        const std::string name = item.filename();
        constexpr std::string_view suffix = ".opus";
        // A piece name is 64 hex digits plus ".opus", 69 characters in all. Anything else in this
        // folder, sub-folders included, is deleted, so nothing other than pieces may be kept here.
        if (name.size() == 64 + suffix.size() && name.ends_with(suffix) &&
            PackNames::isHex(std::string_view(name).substr(0, 64), 64)) {
            // A piece whose size can't be read is still listed, with 0 bytes.
            pieces[name.substr(0, 64)] = size(item).value_or(0);
        } else {
            StoreFiles::remove(item);
        }
    }
    return pieces;
}

void StreamStore::removePiece(std::string_view sha) { StoreFiles::remove(pieceURL(sha)); }

bool StreamStore::deletePiece(std::string_view sha) {
    removePiece(sha);
    // Removal reports no failure, so the outcome is judged by looking again; a piece that was
    // never there counts as deleted.
    return !StoreFiles::exists(pieceURL(sha));
}

fs::path StreamStore::pieceURL(std::string_view sha) const {
    return piecesDir() / (std::string(sha) + ".opus");
}

void StreamStore::removeBuild(const StreamBuild& build) {
    // A bundled build lies in the application bundle and is not the store's to delete.
    if (build.bundled) return;
    removeBuildFolder(build.directory);
}

void StreamStore::removeLegacy(const LegacyBuild& build) {
    removeBuildFolder(build.directory);
    StoreFiles::remove(root_ / "index.json");
}

// Stages the JSON files, checks them there and only then touches the final folder, so an installed
// build survives a bad update. Throws when a file is missing, when a check fails or when the disk
// refuses. Pieces are not part of this step.
StreamBuild StreamStore::install(const StreamEntry& entry,
                                 const std::map<std::string, std::string>& files,
                                 std::string_view indexText, const Bytes& publicKey,
                                 bool allowLoopbackHTTP) {
    // The name depends only on id and build, so two installs of the same build would share this
    // folder and must not run at the same time.
    const fs::path staging = root_ / "_staging" / (entry.id + "-" + entry.build12());
    // Clears the staging folder on every way out, exceptions included. After a successful rename
    // the folder is gone and there is nothing left to remove.
    struct StagingCleanup {
        fs::path folder;
        ~StagingCleanup() { StoreFiles::remove(folder); }
    } cleanup{staging};

    StoreFiles::remove(staging);
    createFolders(staging);
    for (const char* name : jsonFiles) {
        auto found = files.find(name);
        if (found == files.end()) throw DeliveryError::shape(std::string("missing ") + name);
        writeFileSynced(staging / name, found->second);
    }
    // Stored beside the build because installedBuilds later verifies the folder from this copy
    // alone.
    writeFileSynced(staging / "index.json", indexText);

    auto index = StreamIndexV2::verified(std::string(indexText), publicKey, allowLoopbackHTTP);
    bool listed = false;
    if (index) {
        // The whole entry must match, bases and sizes included, not just its mode and release.
        for (const auto& e : index->entries) listed = listed || e == entry;
    }
    if (!listed) throw DeliveryError::consistency("build");
    // Reads the files back from disk, so what was actually written is checked and not the strings
    // in memory.
    if (!readBuild(staging, entry, false)) throw DeliveryError::consistency("build");

    const fs::path final = root_ / "builds" / entry.mode / entry.id / entry.release;
    // The same release is already in place and sound: keep it and let the cleanup drop the staged
    // copy.
    if (auto existing = readBuild(final, entry, false)) return std::move(*existing);

    // Whatever is here has failed readBuild, and a rename onto a folder that still has files in it
    // would fail.
    StoreFiles::remove(final);
    createFolders(final.parent_path());
    // The order matters for a power loss: the staged folder's listing is synced before the rename,
    // and the parent that gains the new name after it.
    syncFolder(staging);
    fs::rename(staging, final);
    syncFolder(final.parent_path());
    // Read once more so that the result's directory is the final folder and not the staging one.
    auto placed = readBuild(final, entry, false);
    if (!placed) throw DeliveryError::consistency("build");
    return std::move(*placed);
}

// The bytes are not hashed here; the caller must already know that they match sha, since the file
// name vouches for them from now on.
void StreamStore::commit(std::string_view bytes, std::string_view sha) {
    createFolders(root_ / "_incoming");
    createFolders(piecesDir());
    const fs::path part = partFile(root_, sha, "commit");
    try {
        // Synced before placePart renames it, so a piece's name never appears ahead of its
        // content.
        writeFileSynced(part, bytes);
        placePart(part, pieceURL(sha));
    } catch (...) {
        StoreFiles::remove(part);
        throw;
    }
}

void StreamStore::link(const fs::path& source, std::string_view sha) {
    createFolders(root_ / "_incoming");
    createFolders(piecesDir());
    const fs::path part = partFile(root_, sha, "adopt");
    try {
        std::error_code linkError;
        // A hard link takes no time or space for the audio but works only within one file system;
        // otherwise the file is copied. A linked piece shares its data with the source, so the
        // source must not be edited in place afterwards.
        fs::create_hard_link(source, part, linkError);
        if (linkError) {
            fs::copy_file(source, part, fs::copy_options::overwrite_existing);  // throws
        }
        placePart(part, pieceURL(sha));
    } catch (...) {
        // Removes only the working name; the source keeps its own.
        StoreFiles::remove(part);
        throw;
    }
}

std::vector<bool> StreamStore::commitBatch(const std::vector<PieceBytes>& pieces) {
    std::vector<Part> parts;
    parts.reserve(pieces.size());
    // All parts are written before any is placed, so 40 pieces need one flush instead of 40.
    // Result i belongs to piece i.
    for (const auto& piece : pieces) parts.push_back(writePart(piece.sha, piece.bytes));
    return placeParts(parts);
}

StreamStore::Part StreamStore::writePart(std::string_view sha, std::string_view bytes) {
    // A part leaves here in one of three states: cached, written (path set), or failed (path empty
    // and not cached). placeParts tells them apart by these two fields.
    Part part{std::string(sha), {}, false};
    if (StoreFiles::exists(pieceURL(sha))) {
        part.cached = true;
        return part;
    }
    try {
        createFolders(root_ / "_incoming");
    } catch (...) {
        // Returned as failed, not thrown, so trouble with one piece does not stop the rest of the
        // batch.
        return part;
    }
    fs::path path = partFile(root_, sha, "batch");
    if (!StoreFiles::writeUnsynced(path, bytes)) {
        StoreFiles::remove(path);
        return part;
    }
    part.path = std::move(path);
    return part;
}

std::vector<bool> StreamStore::placeParts(const std::vector<Part>& parts) {
    std::vector<bool> placed(parts.size(), false);
    bool written = false;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Cached pieces count as placed from the start. For cached, failed and written parts this
        // gives true, false, false, and the last turns true only after its rename below.
        placed[i] = parts[i].cached;
        written = written || !parts[i].path.empty();
    }
    // With nothing newly written, the costly flush is skipped.
    if (!written) return placed;
    auto dropParts = [&] {
        for (const auto& part : parts) {
            if (!part.path.empty()) StoreFiles::remove(part.path);
        }
    };
    try {
        createFolders(piecesDir());
    } catch (...) {
        dropParts();
        return placed;
    }
    // Every part's content must be on the disk before any of them gets a
    // name a reader trusts.
    if (!StoreFiles::syncFileSystem(root_)) {
        dropParts();
        return placed;
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const Part& part = parts[i];
        if (part.path.empty()) continue;
        const fs::path piece = pieceURL(part.sha);
        std::error_code error;
        // Another writer may have placed the piece since writePart looked. That counts as success,
        // and the spare part is removed on the next line, as is one whose rename failed.
        if (!StoreFiles::exists(piece)) fs::rename(part.path, piece, error);
        if (StoreFiles::exists(part.path)) StoreFiles::remove(part.path);
        placed[i] = !error && StoreFiles::exists(piece);
    }
    try {
        syncFolder(piecesDir());
    } catch (...) {
        // The pieces are whole; only their names may not survive a power
        // loss, and a missing piece is fetched again.
    }
    return placed;
}

std::int64_t StreamStore::freeBytes() const { return StoreFiles::freeBytes(root_); }

bool StreamStore::wipe() {
    // A root that does not exist counts as wiped.
    if (!StoreFiles::exists(root_)) return true;
    StoreFiles::remove(root_);
    return !StoreFiles::exists(root_);
}

std::optional<std::int64_t> StreamStore::size(const fs::path& path) {
    return StoreFiles::size(path);
}

// The files are compared with the entry's sizes and digests before anything is parsed. Only
// DeliveryError becomes an empty result; other exceptions, such as running out of memory, pass
// through to the caller.
std::optional<StreamBuild> StreamStore::readBuild(const fs::path& folder, const StreamEntry& entry,
                                                  bool bundled) {
    auto manifest = readAll(folder / "manifest.json");
    auto graph = readAll(folder / "phrase-graph.json");
    auto delivery = readAll(folder / "delivery.json");
    if (!manifest || !graph || !delivery) return std::nullopt;
    if (!matches(*manifest, entry.manifest) || !matches(*graph, entry.graph) ||
        !matches(*delivery, entry.delivery)) {
        return std::nullopt;
    }
    try {
        Delivery parsed = DeliveryCheck::parse(*delivery);
        DeliveryCheck::check(parsed, entry, *manifest, *graph);
        return StreamBuild{entry, std::move(parsed), folder, bundled};
    } catch (const DeliveryError&) {
        return std::nullopt;
    }
}

bool StreamStore::excludeFromBackup(const fs::path& path) {
    return StoreFiles::excludeFromBackup(path);
}

bool StreamStore::isExcludedFromBackup(const fs::path& path) {
    return StoreFiles::isExcludedFromBackup(path);
}

bool StreamStore::matches(std::string_view bytes, const FileRef& ref) {
    // The length is compared first, so a file of the wrong size is refused without hashing it.
    return static_cast<std::int64_t>(bytes.size()) == ref.bytes &&
           StreamIndexV2::sha256(bytes) == ref.sha256;
}

std::vector<fs::path> StreamStore::children(const fs::path& folder) {
    return StoreFiles::children(folder);
}

}  // namespace tovren

#pragma once
// Everything the sound packs keep on disk, under one pack root:
//
//   index-v2.json                        the accepted signed catalogue
//   wanted.json                          wanted modes and their last plays
//   pieces/<sha>.opus                    the content-addressed piece cache
//   builds/<mode>/<id>/<release>/        installed builds (three JSON files
//                                        and the catalogue copy index.json)
//   _incoming/ _staging/ _downloads/     working folders, cleared at start
//   .index-v2.json.tmp-*, .wanted.json.tmp-*   unfinished replacements, too
//   <mode>/<id>/<build>/                 builds of the archive-era layout
//
// The store keeps nothing in memory but its root; every call reads or
// writes the disk. It takes no lock: the engine serialises its calls.
// Builds and pieces are placed by a single rename, and the two documents
// are replaced atomically, so a crash never leaves a half-written item in a
// place a reader looks.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "packs/core/catalogue/StreamBuild.h"
#include "support/Encoding.h"

namespace tovren {

class StreamStore {
public:
    explicit StreamStore(std::filesystem::path root);

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path piecesDir() const { return root_ / "pieces"; }
    // Top-level names never taken for an archive-era mode folder.
    static const std::set<std::string, std::less<>>& reserved();

    // Creates the root and the pieces folder and marks both as not to be
    // backed up; true when both read back as marked.
    bool prepare();
    // Empties the working folders and removes the temporary files of
    // document replacements that never finished.
    void clearWorkingFolders();

    // Replaces "index-v2.json" atomically with these exact bytes. Throws.
    void saveIndex(std::string_view bytes);
    std::optional<std::string> storedIndexText() const;

    // Re-verifies every installed build against its own catalogue copy and
    // deletes each release folder that fails any check.
    std::vector<StreamBuild> installedBuilds(const Bytes& publicKey, bool allowLoopbackHTTP);
    // Builds of the archive-era layout whose pieces are all present at their
    // listed sizes. Deletes nothing.
    std::vector<LegacyBuild> legacyBuilds() const;

    struct Wanted {
        std::set<std::string> modes;
        std::map<std::string, std::int64_t> played;  // ms since 1970
    };
    Wanted readWanted() const;
    std::set<std::string> wanted() const { return readWanted().modes; }
    // Writes the modes (sorted) and the plays of wanted modes only. Throws.
    void saveWanted(const std::set<std::string>& modes,
                    const std::map<std::string, std::int64_t>& played);

    // Digest -> size of every cached piece; anything else in the pieces
    // folder is deleted. Contents are not read.
    std::map<std::string, std::int64_t> cachedPieces();
    void removePiece(std::string_view sha);
    // True when the piece file is gone afterwards.
    bool deletePiece(std::string_view sha);
    std::filesystem::path pieceURL(std::string_view sha) const;

    // A bundled build is left alone. Empty id and mode folders go too.
    void removeBuild(const StreamBuild& build);
    void removeLegacy(const LegacyBuild& build);

    // Assembles the build in a staging folder, verifies it and moves it in
    // place with one rename. An installed, valid folder of the same release
    // is kept as it is. Throws DeliveryError or the file-system error.
    StreamBuild install(const StreamEntry& entry, const std::map<std::string, std::string>& files,
                        std::string_view indexText, const Bytes& publicKey, bool allowLoopbackHTTP);

    // Places a piece (whose digest the caller has checked) in the cache; a
    // piece already cached is never replaced. Throws.
    void commit(std::string_view bytes, std::string_view sha);
    // As commit, from an existing file: a hard link when possible, else a
    // copy. The source is never changed. Throws.
    void link(const std::filesystem::path& source, std::string_view sha);

    // Places many checked pieces with two flushes in all instead of two per
    // piece: each is written to a part file, one flush of the file system
    // makes them all durable, then each is renamed into the cache and the
    // cache folder is flushed once. A piece under its final name is whole
    // at every moment. Answers, per piece, whether it is in the cache
    // afterwards (an already cached piece counts, and is not rewritten).
    struct PieceBytes {
        std::string_view sha;
        std::string_view bytes;
    };
    std::vector<bool> commitBatch(const std::vector<PieceBytes>& pieces);

    // commitBatch in its two halves, for a writer that writes the next
    // pieces while the last ones are flushed. writePart writes one checked
    // piece to a part file and starts its way to the disk, without waiting;
    // placeParts flushes the file system once (every part written before
    // the call is then durable), renames each part into the cache and
    // flushes the cache folder. Answers as commitBatch.
    struct Part {
        std::string sha;
        std::filesystem::path path;  // empty when not written
        bool cached = false;         // in the cache already: nothing written
    };
    Part writePart(std::string_view sha, std::string_view bytes);
    std::vector<bool> placeParts(const std::vector<Part>& parts);

    std::int64_t freeBytes() const;
    // Deletes the root; true when it is gone.
    bool wipe();

    static std::optional<std::int64_t> size(const std::filesystem::path& path);
    // The build in `folder` checked against `entry`: its three JSON files
    // match their references and pass the delivery check.
    static std::optional<StreamBuild> readBuild(const std::filesystem::path& folder,
                                                const StreamEntry& entry, bool bundled);
    static bool excludeFromBackup(const std::filesystem::path& path);
    static bool isExcludedFromBackup(const std::filesystem::path& path);
    // Byte count and digest equal the reference.
    static bool matches(std::string_view bytes, const FileRef& ref);
    static std::vector<std::filesystem::path> children(const std::filesystem::path& folder);

private:
    std::filesystem::path root_;
};

}  // namespace tovren

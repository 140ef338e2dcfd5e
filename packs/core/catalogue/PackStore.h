#pragma once
// The archive-era pack store: the version-1 catalogue file, partial archive
// downloads, builds unpacked from archives and the choice of one build per
// mode. The live store reads the builds it left behind as legacy builds.
//
//   index.json                              the version-1 catalogue
//   _downloads/<id>-<build12>.tar.part      an archive being downloaded
//   _downloads/<id>-<build12>.tar.part.json its companion file
//   _staging/<id>-<build12>/                an archive being unpacked
//   <mode>/<id>/<build>/                    an installed build, flat
//
// It keeps nothing in memory but its root and takes no lock; two stores
// over one root are not coordinated.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packs/core/catalogue/PackIndex.h"

namespace tovren {

struct InstalledPack {
    std::string mode;
    std::string id;
    std::string build;
    std::filesystem::path directory;

    friend bool operator==(const InstalledPack&, const InstalledPack&) = default;
};

class PackStore {
public:
    using Time = std::chrono::system_clock::time_point;

    explicit PackStore(std::filesystem::path root);

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path partURL(const PackEntry& entry) const;
    std::filesystem::path partMetaURL(const PackEntry& entry) const;
    std::filesystem::path stagingURL(const PackEntry& entry) const;
    std::filesystem::path buildURL(const PackEntry& entry) const;

    std::optional<std::string> storedIndex() const;
    // Replaces "index.json" atomically; a failure is ignored.
    void saveIndex(std::string_view bytes);

    // Every build folder of the layout under `root`, in listing order: a
    // mode and an id that are slugs, a build of 64 hexadecimal digits.
    static std::vector<InstalledPack> buildFolders(const std::filesystem::path& root);
    // File name -> bytes of the pieces the folder's manifest lists, when the
    // manifest reads as an object and lists at least one piece, and every
    // listed piece is there at its listed size; none otherwise.
    static std::optional<std::map<std::string, std::int64_t>> wholePieces(
        const std::filesystem::path& folder);

    // Every build folder, newest (by modification time) first.
    std::vector<InstalledPack> installed() const;
    // The manifest reads as an object, the phrase graph exists and every
    // listed piece is there at its listed size.
    bool isWhole(const std::filesystem::path& folder) const;
    // Checks and unpacks the archive, then moves the build into place; a
    // whole build already there is kept. Throws PackArchiveError or the
    // file-system error; no staging folder survives a failure.
    InstalledPack install(const std::filesystem::path& archive, const PackEntry& entry);
    void removePart(const PackEntry& entry);
    // Keeps one whole build per mode (the newest the catalogue lists, else
    // the newest), deletes every other build and stale partial downloads.
    std::map<std::string, InstalledPack> activate(const std::vector<PackEntry>& index, Time now);
    // The entries whose partial file exists, in order.
    std::vector<PackEntry> startedEntries(const std::vector<PackEntry>& index) const;
    bool wipe();
    std::int64_t freeBytes() const;

    std::vector<std::filesystem::path> children(const std::filesystem::path& folder) const;
    void pruneEmptyFolders();

private:
    std::filesystem::path root_;
};

}  // namespace tovren

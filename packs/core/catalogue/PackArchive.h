#pragma once
// Helpers over pack files: the manifest's piece list, the digest of a file,
// and the archive-era archive check and reader.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "packs/core/catalogue/PackArchiveError.h"

namespace tovren {

struct PackEntry;

namespace PackArchive {

// One audio piece as the manifest lists it.
struct Piece {
    std::string file;
    std::int64_t bytes = 0;
    std::string sha;  // a prefix (8 or more hex digits) of the full digest

    friend bool operator==(const Piece&, const Piece&) = default;
};

// The SHA-256 of a file's content, read in 1 MiB chunks. Throws
// PackArchiveError::unreadable when the file cannot be opened; a failing
// read throws std::system_error.
std::string sha256Hex(const std::filesystem::path& file);

// Every stem's pieces, stem by stem. Throws PackArchiveError (manifest).
std::vector<Piece> pieces(const nlohmann::json& manifest);

// The build id of an archive: the same rule as the version-2 build id.
std::string buildId(std::string_view manifestSha, std::string_view graphSha);

// Checks a downloaded archive's size and digest against its entry. Throws
// PackArchiveError (length, digest, unreadable).
void checkFile(const std::filesystem::path& archive, const PackEntry& entry);

// Unpacks a ustar archive into `folder` (created when missing) and checks
// that it holds exactly the entry's build. Throws PackArchiveError, or the
// system's error for folder creation, reads and writes. On failure the
// files written so far stay; the caller removes the folder.
void unpack(const std::filesystem::path& archive, const std::filesystem::path& folder,
            const PackEntry& entry);

// A text field of a 512-byte header block, cut at its first zero byte.
// Throws PackArchiveError::format("header text") for invalid UTF-8.
std::string field(std::string_view block, std::size_t offset, std::size_t length);

}  // namespace PackArchive
}  // namespace tovren

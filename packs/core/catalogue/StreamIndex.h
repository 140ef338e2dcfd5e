#pragma once
// The signed catalogue as the engine holds it: one entry per mode.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovren {

// The size and digest of one of a build's JSON description files.
struct FileRef {
    std::int64_t bytes = 0;
    std::string sha256;

    friend bool operator==(const FileRef&, const FileRef&) = default;
};

struct StreamEntry {
    std::string mode;
    std::string id;
    std::int64_t player = 0;
    std::string build;
    std::string release;
    std::vector<std::string> bases;  // absolute URL texts, in file order
    FileRef manifest;
    FileRef graph;
    FileRef delivery;
    int pieces = 0;
    std::int64_t piecesBytes = 0;
    int segments = 0;

    std::string build12() const { return build.substr(0, 12); }
    std::string release12() const { return release.substr(0, 12); }

    friend bool operator==(const StreamEntry&, const StreamEntry&) = default;
};

struct StreamIndex {
    std::int64_t sequence = 0;
    std::vector<StreamEntry> entries;  // file order, at most one per mode
    // The whole catalogue file exactly as received, signature line included.
    // Saved and copied as these bytes, never re-encoded.
    std::string text;

    // The first entry of that mode.
    const StreamEntry* entry(std::string_view mode) const;

    friend bool operator==(const StreamIndex&, const StreamIndex&) = default;
};

}  // namespace tovren

#pragma once
// Builds and signs sound packs for the tests and the benchmark. The signing
// key is made fresh by each PackSigner; no key is stored or shipped.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "packs/core/catalogue/PackIndex.h"
#include "packs/core/catalogue/StreamIndex.h"
#include "support/Encoding.h"
#include "support/JsonValue.h"

namespace tovren::testkit {

struct ForgedBuild;

// A fresh Ed25519 key pair.
class PackSigner {
public:
    PackSigner();
    ~PackSigner();
    PackSigner(const PackSigner&) = delete;
    PackSigner& operator=(const PackSigner&) = delete;

    const Bytes& publicKey() const { return publicKey_; }
    // "ed25519:<base64>\n" followed by the payload.
    std::string sign(std::string_view payload) const;
    // A version-2 catalogue with these entries.
    std::string catalogue(std::int64_t sequence, const Json& packs) const;
    // A version-2 catalogue listing these builds.
    std::string catalogue(std::int64_t sequence,
                          const std::vector<const ForgedBuild*>& builds) const;

private:
    void* key_;  // EVP_PKEY
    Bytes publicKey_;
};

struct ForgeOptions {
    std::string mode = "rain";
    std::string id = "rain-one";
    std::int64_t player = 3;
    int segments = 3;  // phrase i sounds the pieces of segment i
    std::vector<std::string> stems = {"pad", "lead"};
    std::int64_t pieceBytes = 1000;
    std::vector<std::string> bases = {"https://packs.tovren.app/o/"};
};

// One build: its three JSON documents, its pieces and its segment objects.
// Tests change the documents and call seal() to bring the delivery's build
// id and the entry's references up to date.
struct ForgedBuild {
    ForgeOptions options;
    JsonValue manifest;
    JsonValue graph;
    JsonValue delivery;
    std::map<std::string, std::string> pieces;  // file name -> content
    std::vector<std::string> segmentObjects;

    static ForgedBuild make(const ForgeOptions& options = {});

    std::string manifestText() const;
    std::string graphText() const;
    std::string deliveryText() const;
    // Sets the delivery's "build" from the current manifest and graph.
    void seal();
    // The catalogue element that names this build as it now stands.
    Json entryJson() const;
    StreamEntry entry() const;
    // manifest.json, phrase-graph.json and delivery.json, keyed by name.
    std::map<std::string, std::string> files() const;
    // Writes the three JSON files into `folder` (created).
    void writeFiles(const std::filesystem::path& folder) const;
};

// One member of a ustar archive; the fields a test may spoil are open.
struct TarMember {
    std::string name;
    std::string data;
    char type = '0';
    std::string prefix;
    std::string magic = std::string("ustar\0", 6);  // GNU writes "ustar  \0"
    std::string sizeField;                          // empty: the data's size in octal
};

// The members one after another, then (when `closing`) two zero blocks.
std::string tarArchive(const std::vector<TarMember>& members, bool closing = true);

// manifest.json, phrase-graph.json and every piece, as an archive-era build
// archive holds them.
std::vector<TarMember> archiveMembers(const ForgedBuild& build);

// The version-1 catalogue entry for an archive of `build` with these bytes.
Json archiveEntryJson(const ForgedBuild& build, const std::string& archive,
                      const std::string& url = "https://packs.tovren.app/a.tar");

// Deterministic filler bytes.
std::string fillerBytes(std::int64_t count, std::uint32_t seed);

}  // namespace tovren::testkit

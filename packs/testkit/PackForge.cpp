/*
 * Forges complete sound-pack builds from a few options, signs catalogues that list them and packs
 * them into tar archives. Making a build fills pieces with repeatable bytes, joins them into
 * segments, describes both in three JSON documents and seals the result. Hashes and catalogue
 * entries are computed from the documents' current text, so after an edit the build must be sealed
 * again before its entry is taken and signed.
 */
#include "packs/testkit/PackForge.h"

#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "packs/core/catalogue/StreamIndexV2.h"

namespace tovren::testkit {

namespace fs = std::filesystem;

PackSigner::PackSigner() : key_(nullptr) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (key == nullptr) throw std::runtime_error("cannot make an Ed25519 key");
    key_ = key;
    std::size_t length = 32;
    // The length goes in as the buffer size and comes back as the bytes written; a raw Ed25519
    // public key is exactly 32.
    publicKey_.resize(length);
    if (EVP_PKEY_get_raw_public_key(key, publicKey_.data(), &length) != 1 || length != 32) {
        throw std::runtime_error("cannot read the Ed25519 public key");
    }
}

PackSigner::~PackSigner() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

// Ed25519 takes no separate digest, hence the null digest argument and the single signing call.
// The signature is 64 bytes and covers the payload only, not the line put before it.
std::string PackSigner::sign(std::string_view payload) const {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    Bytes signature(64);
    std::size_t length = signature.size();
    bool ok =
        context != nullptr &&
        EVP_DigestSignInit(context, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_)) == 1 &&
        EVP_DigestSign(context, signature.data(), &length,
                       reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) == 1;
    EVP_MD_CTX_free(context);
    if (!ok || length != 64) throw std::runtime_error("cannot sign");
    return "ed25519:" + base64Encode(signature) + "\n" + std::string(payload);
}

std::string PackSigner::catalogue(std::int64_t sequence, const Json& packs) const {
    Json payload{{"version", 2}, {"sequence", sequence}, {"packs", packs}};
    // The text is dumped once and that same string is both signed and returned, so the signature
    // matches the bytes a reader gets.
    return sign(payload.dump());
}

// Each entry is taken from its build as it stands now; later edits do not reach a catalogue
// already made.
std::string PackSigner::catalogue(std::int64_t sequence,
                                  const std::vector<const ForgedBuild*>& builds) const {
    Json packs = Json::array();
    for (const auto* b : builds) packs.push_back(b->entryJson());
    return catalogue(sequence, packs);
}

std::string fillerBytes(std::int64_t count, std::uint32_t seed) {
    std::string out(static_cast<std::size_t>(count), '\0');
    // The addition makes seed 0 start at 1; from zero the shifts below would yield zeros for ever.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : out) {
        // Starting at 1, the three steps give 8193, 8193 and 270369, whose low byte 0x21 is the
        // first byte of output for seed 0.
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xff);
    }
    return out;
}

ForgedBuild ForgedBuild::make(const ForgeOptions& options) {
    ForgedBuild b;
    b.options = options;
    Json stems = Json::array();
    Json phrases = Json::array();
    Json files = Json::array();
    Json segments = Json::array();
    std::uint32_t seed = 1;
    // One entry per stem in the order of the options, because the loop below finds a stem's entry
    // by its index.
    for (const auto& stem : options.stems) {
        stems.push_back(Json{{"name", stem}, {"pieces", Json::array()}, {"chunks", Json::array()}});
    }
    for (int s = 0; s < options.segments; ++s) {
        Json layers = Json::object();
        std::string segment;
        for (std::size_t k = 0; k < options.stems.size(); ++k) {
            const std::string name = options.stems[k] + "-" + std::to_string(s) + ".opus";
            // The seed rises with each piece, so pieces differ within a build: mode "rain" uses 5,
            // 6, 7 and so on. Only the length of the mode counts, so builds with modes of equal
            // length and the same piece size start from the same bytes.
            std::string content = fillerBytes(options.pieceBytes, seed++ + options.mode.size());
            const std::string sha = StreamIndexV2::sha256(content);
            stems[k]["pieces"].push_back(Json{{"id", s},
                                              {"file", name},
                                              {"bytes", options.pieceBytes},
                                              {"sha", sha.substr(0, 8)}});
            // The offset is the segment's size before this piece is appended. With the default
            // options "pad" lies at 0 and "lead" at 1000 in a segment of 2000 bytes.
            files.push_back(Json{{"name", name},
                                 {"sha256", sha},
                                 {"bytes", options.pieceBytes},
                                 {"segment", s},
                                 {"offset", static_cast<std::int64_t>(segment.size())}});
            segment += content;
            // Moved last, since the hash and the segment above still need the content.
            b.pieces[name] = std::move(content);
            layers[options.stems[k]] = true;
        }
        const std::string segmentSha = StreamIndexV2::sha256(segment);
        // A segment is named after its own hash, so the name changes whenever any piece in it
        // does.
        segments.push_back(Json{{"name", segmentSha + ".seg"},
                                {"sha256", segmentSha},
                                {"bytes", static_cast<std::int64_t>(segment.size())}});
        b.segmentObjects.push_back(std::move(segment));
        phrases.push_back(Json{{"id", s}, {"track", "main"}, {"layers", layers}});
    }
    b.manifest = Json{
        {"mode", options.mode}, {"id", options.id}, {"version", options.player}, {"stems", stems}};
    b.graph = Json{{"groups", Json::array({Json{{"tracks", Json::array({"main"})}}})},
                   {"phrases", phrases}};
    // The build id stays empty here, as it depends on the finished manifest and graph; seal()
    // fills it in.
    b.delivery = Json{{"version", 2},
                      {"build", ""},
                      {"opening", Json{{"phrase", 0}, {"segment", 0}}},
                      {"segments", segments},
                      {"files", files}};
    b.seal();
    return b;
}

// Hashing, sizes and written files all go through these three dumps, which keeps the announced
// hashes equal to those of the files.
std::string ForgedBuild::manifestText() const { return manifest.get().dump(); }
std::string ForgedBuild::graphText() const { return graph.get().dump(); }
std::string ForgedBuild::deliveryText() const { return delivery.get().dump(); }

// The id comes from the manifest and graph alone, so writing it into the delivery does not change
// its own input. It does change the delivery's text and with it the release id, so call this
// before entryJson().
void ForgedBuild::seal() {
    delivery.get()["build"] = StreamIndexV2::buildId(StreamIndexV2::sha256(manifestText()),
                                                     StreamIndexV2::sha256(graphText()));
}

// Everything is worked out afresh from the current documents. The build id is not read from the
// delivery, so after an edit without seal() the two can differ.
Json ForgedBuild::entryJson() const {
    const std::string m = manifestText();
    const std::string g = graphText();
    const std::string d = deliveryText();
    const std::string ms = StreamIndexV2::sha256(m);
    const std::string gs = StreamIndexV2::sha256(g);
    const std::string ds = StreamIndexV2::sha256(d);
    std::int64_t piecesBytes = 0;
    std::int64_t pieceCount = 0;
    std::int64_t segmentCount = 0;
    // Read through a const reference so that looking up a key cannot add it. The checks before
    // each lookup let a document with missing or odd fields still produce an entry.
    const Json& shipped = delivery;
    if (shipped.contains("files") && shipped["files"].is_array()) {
        for (const auto& f : shipped["files"]) {
            // A file without a numeric size adds nothing to the total but still counts as a piece.
            if (f.contains("bytes") && f["bytes"].is_number())
                piecesBytes += f["bytes"].get<std::int64_t>();
            ++pieceCount;
        }
    }
    if (shipped.contains("segments") && shipped["segments"].is_array()) {
        segmentCount = static_cast<std::int64_t>(shipped["segments"].size());
    }
    return Json{{"mode", options.mode},
                {"id", options.id},
                {"player", options.player},
                {"build", StreamIndexV2::buildId(ms, gs)},
                {"release", StreamIndexV2::releaseId(ms, gs, ds)},
                {"manifest", Json{{"bytes", m.size()}, {"sha256", ms}}},
                {"graph", Json{{"bytes", g.size()}, {"sha256", gs}}},
                {"delivery", Json{{"bytes", d.size()}, {"sha256", ds}}},
                {"pieces", pieceCount},
                {"piecesBytes", piecesBytes},
                {"segments", segmentCount},
                {"bases", options.bases}};
}

// Passes the entry through the catalogue's own reader, so a build altered until that reader
// rejects it throws here; entryJson() still gives the raw form.
StreamEntry ForgedBuild::entry() const {
    auto e = StreamIndexV2::entry(entryJson(), true);
    if (!e) throw std::runtime_error("the forged entry does not read back");
    return *e;
}

std::map<std::string, std::string> ForgedBuild::files() const {
    return {{"manifest.json", manifestText()},
            {"phrase-graph.json", graphText()},
            {"delivery.json", deliveryText()}};
}

void ForgedBuild::writeFiles(const fs::path& folder) const {
    fs::create_directories(folder);
    for (const auto& [name, text] : files()) {
        // Binary mode keeps the bytes as they were hashed.
        std::ofstream(folder / name, std::ios::binary) << text;
    }
}

std::string tarArchive(const std::vector<TarMember>& members, bool closing) {
    std::string out;
    for (const auto& m : members) {
        std::string header(512, '\0');
        // Overwrites in place and cuts text longer than its field, so the header stays at 512
        // bytes; shorter text leaves the zeros behind it.
        auto put = [&](std::size_t offset, std::size_t length, const std::string& text) {
            header.replace(offset, std::min(length, text.size()), text.substr(0, length));
        };
        char size[16];
        // Eleven octal digits and a zero byte fill the 12-byte field: 1000 bytes become
        // "00000001750".
        std::snprintf(size, sizeof size, "%011llo", static_cast<unsigned long long>(m.data.size()));
        put(0, 100, m.name);
        put(100, 8, "0000644");
        put(108, 8, "0000000");
        put(116, 8, "0000000");
        put(124, 12, m.sizeField.empty() ? std::string(size) : m.sizeField);
        put(136, 12, "00000000000");
        header[156] = m.type;
        put(257, 8, m.magic);
        // A 6-byte magic leaves room for the version "00" at 263. The 8-byte GNU form already
        // covers those two bytes and must not be overwritten.
        if (m.magic.size() == 6) put(263, 2, "00");
        put(345, 155, m.prefix);
        // The checksum is defined over the header with its own field as eight spaces, so this
        // comes after all other fields are set.
        put(148, 8, "        ");
        unsigned sum = 0;
        // Summed as unsigned bytes; the largest possible sum, 512 times 255, still fits in six
        // octal digits.
        for (unsigned char c : header) sum += c;
        char checksum[8];
        std::snprintf(checksum, sizeof checksum, "%06o", sum);
        // Six digits and a zero byte replace seven of the spaces; the eighth stays, as the format
        // expects.
        put(148, 7, std::string(checksum) + std::string(1, '\0'));
        out += header;
        out += m.data;
        // Data is padded to whole 512-byte blocks, so 1000 bytes get 24 zeros. The padding follows
        // the real data even when sizeField claims another size.
        if (m.data.size() % 512 != 0) out.append(512 - m.data.size() % 512, '\0');
    }
    if (closing) out.append(1024, '\0');
    return out;
}

// The pieces follow in name order, as the map keeps them. The delivery document and the segment
// objects are not included.
std::vector<TarMember> archiveMembers(const ForgedBuild& build) {
    std::vector<TarMember> members = {{"manifest.json", build.manifestText()},
                                      {"phrase-graph.json", build.graphText()}};
    for (const auto& [name, bytes] : build.pieces) members.push_back(TarMember{name, bytes});
    return members;
}

// Size and hash describe the archive bytes passed in, while the build id comes from the build's
// documents. An archive altered on purpose needs a new entry if its hash is to match.
Json archiveEntryJson(const ForgedBuild& build, const std::string& archive,
                      const std::string& url) {
    return Json{{"mode", build.options.mode},
                {"id", build.options.id},
                {"player", build.options.player},
                {"build", StreamIndexV2::buildId(StreamIndexV2::sha256(build.manifestText()),
                                                 StreamIndexV2::sha256(build.graphText()))},
                {"sha256", StreamIndexV2::sha256(archive)},
                {"bytes", archive.size()},
                {"url", url}};
}

}  // namespace tovren::testkit

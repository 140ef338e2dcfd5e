/*
 * Turns the raw text of a signed catalogue into a StreamIndex, or into the reason for refusing it.
 * check verifies the signature before it parses anything, then passes each element of "packs" to
 * entry, which holds it to the field rules and recomputes its ids from its digests. A fault in the
 * outer document refuses the file, while an entry that breaks a rule is only left out. accepts
 * then compares two catalogues by sequence and text to settle whether one may replace the other.
 */
#include "packs/core/catalogue/StreamIndexV2.h"

#include <nlohmann/json.hpp>

#include "packs/core/catalogue/PackIndex.h"
#include "packs/core/catalogue/PackJson.h"
#include "packs/core/catalogue/PackNames.h"
#include "support/Ascii.h"
#include "support/Crypto.h"
#include "support/Json.h"
#include "support/Text.h"

namespace tovren::StreamIndexV2 {

namespace {

// A missing member, a value of another type and a malformed slug all give nothing, so callers need
// a single test.
std::optional<std::string> slugMember(const Json& object, const char* key) {
    const Json* value = json::member(object, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    auto text = value->get<std::string>();
    if (!PackNames::isSlug(text)) return std::nullopt;
    return text;
}

std::optional<std::string> hex64Member(const Json& object, const char* key) {
    const Json* value = json::member(object, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    auto text = value->get<std::string>();
    if (!PackNames::isHex(text, 64)) return std::nullopt;
    return text;
}

// Both bounds are inclusive; without a high bound only the lower one is tested here.
std::optional<std::int64_t> wholeInRange(const Json& object, const char* key, std::int64_t low,
                                         std::optional<std::int64_t> high) {
    auto value = PackJson::whole(json::member(object, key));
    if (!value || *value < low || (high && *value > *high)) return std::nullopt;
    return value;
}

}  // namespace

const std::set<std::string, std::less<>>& assetHosts() {
    // The transparent std::less<> lets callers look up a string_view without building a string.
    static const std::set<std::string, std::less<>> hosts{
        std::string(r2Host), std::string(mirrorHost), std::string(mirrorDownloadHost),
        std::string(mirrorAssetHost)};
    return hosts;
}

const std::set<std::string, std::less<>>& loopbackHosts() {
    // The IPv6 address is listed bare and in brackets, so a host matches in either spelling.
    static const std::set<std::string, std::less<>> hosts{"127.0.0.1", "localhost", "::1", "[::1]"};
    return hosts;
}

const std::vector<std::string>& defaultIndexURLs() {
    static const std::vector<std::string> urls{"https://" + std::string(r2Host) + "/index-v2.json"};
    return urls;
}

std::string hex(std::string_view bytes) {
    return hexEncode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::string sha256(std::string_view bytes) {
    // The qualifier is needed: a plain sha256 would find this same function and recurse without
    // end.
    Digest digest = tovren::sha256(bytes);
    return hexEncode(digest.data(), digest.size());
}

namespace {

// The payload, or why the signature refuses the file.
std::variant<std::string_view, Refusal> signatureCheck(std::string_view file,
                                                       const Bytes& publicKey) {
    // Only the first line feed separates the two parts; later ones belong to the payload and are
    // covered by the signature.
    auto newline = file.find('\n');
    if (newline == std::string_view::npos) return Refusal::signature;
    std::string_view line = file.substr(0, newline);
    if (!text::isValidUtf8(line)) return Refusal::signature;
    constexpr std::string_view prefix = "ed25519:";
    // A line shorter than the prefix gives a shorter substr and fails here, so cutting off the
    // prefix below stays in range.
    if (line.substr(0, prefix.size()) != prefix) return Refusal::signature;
    auto signature = base64Decode(ascii::trimSpacesAndTabs(line.substr(prefix.size())));
    // Ed25519 signatures are 64 bytes long. Testing the length here keeps a malformed line a
    // signature refusal and leaves key for a signature that fails to verify.
    if (!signature || signature->size() != 64) return Refusal::signature;
    // This is a view into the caller's file, which must outlive it. With nothing after the line
    // feed the payload is empty, and that is still a valid substr.
    std::string_view payload = file.substr(newline + 1);
    if (!ed25519Verify(publicKey, payload, *signature)) return Refusal::key;
    return payload;
}

}  // namespace

std::string_view word(Refusal refusal) {
    switch (refusal) {
        case Refusal::signature:
            return "signature";
        case Refusal::key:
            return "key";
        case Refusal::payload:
            return "payload";
    }
    // Reached only by a value outside the three enumerators.
    return "signature";
}

// For callers that need just the bytes: the reason for a refusal is dropped.
std::optional<std::string_view> signedPayload(std::string_view file, const Bytes& publicKey) {
    auto checked = signatureCheck(file, publicKey);
    if (const auto* payload = std::get_if<std::string_view>(&checked)) return *payload;
    return std::nullopt;
}

std::variant<StreamIndex, Refusal> check(std::string file, const Bytes& publicKey,
                                         bool allowLoopbackHTTP) {
    // The result holds a view into file, so file must stay unmoved until the payload has been
    // parsed.
    auto signedPart = signatureCheck(file, publicKey);
    if (const auto* refusal = std::get_if<Refusal>(&signedPart)) return *refusal;
    auto document = json::parseObject(std::get<std::string_view>(signedPart));
    if (!document) return Refusal::payload;
    auto version = PackJson::whole(json::member(*document, "version"));
    if (!version || *version != 2) return Refusal::payload;
    auto sequence = PackJson::whole(json::member(*document, "sequence"));
    if (!sequence || *sequence < 1) return Refusal::payload;
    const Json* packs = json::member(*document, "packs");
    if (packs == nullptr || !packs->is_array()) return Refusal::payload;
    // A separate pass, because an element that is not an object refuses the whole file, whereas an
    // object that breaks an entry rule is merely skipped below.
    for (const auto& element : *packs) {
        if (!element.is_object()) return Refusal::payload;
    }

    StreamIndex index;
    index.sequence = *sequence;
    for (const auto& element : *packs) {
        auto e = entry(element, allowLoopbackHTTP);
        // The duplicate test looks only at entries already accepted. If the first of two entries
        // for a mode is invalid, the second can still be taken; if both are valid, the first wins.
        if (!e || !PackIndex::players().contains(e->player) || index.entry(e->mode) != nullptr) {
            continue;
        }
        index.entries.push_back(std::move(*e));
    }
    // Moved only now, since signedPart views these bytes.
    index.text = std::move(file);
    return index;
}

std::optional<StreamIndex> verified(std::string file, const Bytes& publicKey,
                                    bool allowLoopbackHTTP) {
    auto checked = check(std::move(file), publicKey, allowLoopbackHTTP);
    if (auto* index = std::get_if<StreamIndex>(&checked)) return std::move(*index);
    return std::nullopt;
}

std::optional<StreamEntry> entry(const nlohmann::json& element, bool allowLoopbackHTTP) {
    // check has already sorted out non-objects, but this function can also be called on its own.
    if (!element.is_object()) return std::nullopt;
    StreamEntry e;
    auto mode = slugMember(element, "mode");
    if (!mode) return std::nullopt;
    e.mode = std::move(*mode);
    auto id = slugMember(element, "id");
    // An id starting with "test-" is refused even though it is a well-formed slug.
    if (!id || id->starts_with("test-")) return std::nullopt;
    e.id = std::move(*id);
    auto player = wholeInRange(element, "player", 1, std::nullopt);
    if (!player) return std::nullopt;
    e.player = *player;
    auto build = hex64Member(element, "build");
    if (!build) return std::nullopt;
    e.build = std::move(*build);
    auto release = hex64Member(element, "release");
    if (!release) return std::nullopt;
    e.release = std::move(*release);
    auto manifest = fileRef(json::member(element, "manifest"), jsonBytesMax);
    if (!manifest) return std::nullopt;
    auto graph = fileRef(json::member(element, "graph"), jsonBytesMax);
    if (!graph) return std::nullopt;
    auto delivery = fileRef(json::member(element, "delivery"), jsonBytesMax);
    if (!delivery) return std::nullopt;
    e.manifest = std::move(*manifest);
    e.graph = std::move(*graph);
    e.delivery = std::move(*delivery);
    // The upper bounds here and on segments keep both values well inside int, so the narrowing
    // casts lose nothing.
    auto pieces = wholeInRange(element, "pieces", 1, 4096);
    if (!pieces) return std::nullopt;
    e.pieces = static_cast<int>(*pieces);
    auto piecesBytes = wholeInRange(element, "piecesBytes", 1, std::nullopt);
    if (!piecesBytes) return std::nullopt;
    e.piecesBytes = *piecesBytes;
    auto segments = wholeInRange(element, "segments", 1, 200);
    if (!segments) return std::nullopt;
    e.segments = static_cast<int>(*segments);
    const Json* bases = json::member(element, "bases");
    if (bases == nullptr || !bases->is_array() || bases->empty() || bases->size() > 4) {
        return std::nullopt;
    }
    // Recomputing both ids ties them to the digests: an entry whose graph digest was changed while
    // its build stayed the same is refused here.
    if (buildId(e.manifest.sha256, e.graph.sha256) != e.build) return std::nullopt;
    if (releaseId(e.manifest.sha256, e.graph.sha256, e.delivery.sha256) != e.release) {
        return std::nullopt;
    }
    const std::string release12 = e.release12();
    for (const auto& base : *bases) {
        if (!base.is_string()) return std::nullopt;
        auto url = base.get<std::string>();
        // One base that is not allowed, or that repeats an earlier one letter for letter, costs
        // the whole entry and not just that base.
        if (!baseAllowed(url, e.id, release12, allowLoopbackHTTP)) return std::nullopt;
        for (const auto& taken : e.bases) {
            if (taken == url) return std::nullopt;
        }
        e.bases.push_back(std::move(url));
    }
    return e;
}

std::optional<FileRef> fileRef(const nlohmann::json* value, std::int64_t max) {
    // Exactly two members, together with the two lookups below, means that no other key can be
    // present.
    if (value == nullptr || !value->is_object() || value->size() != 2) return std::nullopt;
    auto bytes = PackJson::whole(json::member(*value, "bytes"));
    if (!bytes || *bytes < 1 || *bytes > max) return std::nullopt;
    auto sha = hex64Member(*value, "sha256");
    if (!sha) return std::nullopt;
    return FileRef{*bytes, std::move(*sha)};
}

std::optional<std::int64_t> integer(const nlohmann::json* value) { return PackJson::whole(value); }

std::string buildId(std::string_view manifestSha, std::string_view graphSha) {
    std::string text;
    // Each digest is followed by a line feed, the last one too: two 64-character digests make 130
    // bytes of input. Any change to this layout changes every id.
    text.append(manifestSha).append("\n").append(graphSha).append("\n");
    return sha256(text);
}

std::string releaseId(std::string_view manifestSha, std::string_view graphSha,
                      std::string_view deliverySha) {
    std::string text;
    // The build id's text plus a third line, so a new delivery file alone changes the release id
    // and leaves the build id as it was.
    text.append(manifestSha).append("\n").append(graphSha).append("\n");
    text.append(deliverySha).append("\n");
    return sha256(text);
}

// With sequence 7 in place, 8 is accepted, 6 is refused, and another 7 passes only if its text is
// identical. Without a current catalogue any candidate passes; signatures are not looked at here.
bool accepts(const StreamIndex& candidate, const StreamIndex* current) {
    if (current == nullptr) return true;
    if (current->sequence < candidate.sequence) return true;
    if (current->sequence > candidate.sequence) return false;
    return current->text == candidate.text;
}

}  // namespace tovren::StreamIndexV2

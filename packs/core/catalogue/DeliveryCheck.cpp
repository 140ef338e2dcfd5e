/*
 * Judges a delivery in two stages. parse looks at the document alone and throws shape errors;
 * check then compares the result with the entry, manifest and graph and throws consistency errors.
 * check builds on what parse has established: at least one segment and one piece, and segment
 * numbers that exist. openingPieces derives from graph and manifest which files the opening phrase
 * sounds, and check requires segment 0 to hold exactly those.
 */
#include "packs/core/catalogue/DeliveryCheck.h"

#include <map>
#include <nlohmann/json.hpp>

#include "packs/core/catalogue/PackArchive.h"
#include "packs/core/catalogue/PackJson.h"
#include "packs/core/catalogue/PackNames.h"
#include "support/Json.h"

namespace tovren::DeliveryCheck {

namespace {

bool isArrayOfObjects(const Json* value) {
    // An empty array passes, so callers that need content also test empty().
    if (value == nullptr || !value->is_array()) return false;
    for (const auto& item : *value) {
        if (!item.is_object()) return false;
    }
    return true;
}

// The result points into the parsed document and is usable only while that document lives. Null
// stands for both a missing member and one of another type.
const std::string* stringAt(const Json& object, const char* key) {
    const Json* value = json::member(object, key);
    return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

bool wholeBetween(const Json& object, const char* key, std::int64_t low, std::int64_t high,
                  std::int64_t& out) {
    auto value = PackJson::whole(json::member(object, key));
    // Both bounds are inclusive, and `out` is left untouched on failure.
    if (!value || *value < low || *value > high) return false;
    out = *value;
    return true;
}

bool isJsonFileName(std::string_view name) {
    return name == "manifest.json" || name == "phrase-graph.json" || name == "delivery.json";
}

DeliveryError shapeError(const std::string& text) { return DeliveryError::shape(text); }
DeliveryError consistencyError(const std::string& text) { return DeliveryError::consistency(text); }

// The opening phrase's pieces form segment 0, which must be small enough to
// start playing quickly.
void checkLayout(const Delivery& delivery) {
    // `end` is the offset at which the next piece of the current segment must begin, so gaps and
    // overlaps both fail. Pieces of 100 and 50 bytes need offsets 0 and 100, and their segment
    // must be 150 bytes long.
    int current = 0;
    std::int64_t end = 0;
    for (std::size_t i = 0; i < delivery.files.size(); ++i) {
        const DeliveryPiece& p = delivery.files[i];
        if (i == 0) {
            if (p.segment != 0) throw consistencyError("first file not in segment 0");
            if (p.offset != 0) throw consistencyError(p.name + " offset");
        } else if (p.segment == current) {
            if (p.offset != end) throw consistencyError(p.name + " offset");
        } else {
            // Stepping by exactly one rules out both a segment without pieces and a return to an
            // earlier one. The segment being left is measured here, before `end` starts again for
            // the new one.
            if (p.segment != current + 1) throw consistencyError("segment order");
            if (end != delivery.segments[static_cast<std::size_t>(current)].bytes) {
                throw consistencyError("segment " + std::to_string(current) + " length");
            }
            if (p.offset != 0) throw consistencyError(p.name + " offset");
            current = p.segment;
            end = 0;
        }
        end += p.bytes;
    }
    // The loop measures a segment only on leaving it, so the final one is measured here. Comparing
    // `current` with the last index also catches trailing segments that no piece uses.
    const auto last = static_cast<int>(delivery.segments.size()) - 1;
    if (current != last || end != delivery.segments.back().bytes) {
        throw consistencyError("last segment");
    }
}

}  // namespace

Delivery parse(std::string_view deliveryJson) {
    auto document = json::parseObject(deliveryJson);
    if (!document) throw shapeError("not JSON");
    const Json& d = *document;
    auto version = PackJson::whole(json::member(d, "version"));
    if (!version || *version != 2) throw shapeError("version");
    const std::string* build = stringAt(d, "build");
    if (build == nullptr || !PackNames::isHex(*build, 64)) throw shapeError("build");
    const Json* opening = json::member(d, "opening");
    if (opening == nullptr || !opening->is_object()) throw shapeError("opening");
    auto phrase = PackJson::whole(json::member(*opening, "phrase"));
    auto openingSegment = PackJson::whole(json::member(*opening, "segment"));
    // Segment 0 is the only value accepted, which is why Delivery doesn't keep this number and
    // check can look for the opening in segment 0 directly.
    if (!phrase || *phrase < 0 || !openingSegment || *openingSegment != 0) {
        throw shapeError("opening");
    }

    const Json* segmentList = json::member(d, "segments");
    if (!isArrayOfObjects(segmentList) || segmentList->empty()) throw shapeError("segments");
    std::vector<DeliverySegment> segments;
    for (std::size_t i = 0; i < segmentList->size(); ++i) {
        const Json& s = (*segmentList)[i];
        const std::string* name = stringAt(s, "name");
        const std::string* sha = stringAt(s, "sha256");
        std::int64_t bytes = 0;
        // The null tests come first because the later conditions dereference both pointers. The
        // name must be the segment's own digest plus ".seg", so the two can't disagree.
        if (name == nullptr || sha == nullptr || !PackNames::isHex(*sha, 64) ||
            *name != *sha + ".seg" || !wholeBetween(s, "bytes", 1, segmentBytesMax, bytes)) {
            throw shapeError("segment " + std::to_string(i));
        }
        segments.push_back(DeliverySegment{*name, bytes, *sha});
    }

    const Json* fileList = json::member(d, "files");
    if (!isArrayOfObjects(fileList) || fileList->empty()) throw shapeError("files");
    std::vector<DeliveryPiece> files;
    const auto segmentCount = static_cast<std::int64_t>(segments.size());
    for (std::size_t i = 0; i < fileList->size(); ++i) {
        const Json& f = (*fileList)[i];
        const std::string* name = stringAt(f, "name");
        const std::string* sha = stringAt(f, "sha256");
        std::int64_t bytes = 0;
        std::int64_t segment = 0;
        auto offset = PackJson::whole(json::member(f, "offset"));
        // A piece may not take the name of one of the build's three JSON documents. The offset has
        // only a lower bound at this stage; checkLayout later ties it to the preceding pieces.
        if (name == nullptr || !PackNames::isFile(*name) || isJsonFileName(*name) ||
            sha == nullptr || !PackNames::isHex(*sha, 64) ||
            !wholeBetween(f, "bytes", 1, pieceBytesMax, bytes) ||
            !wholeBetween(f, "segment", 0, segmentCount - 1, segment) || !offset || *offset < 0) {
            throw shapeError("file " + std::to_string(i));
        }
        // The cast to int follows the range test against the segment count, so the number is a
        // valid index into `segments`.
        files.push_back(DeliveryPiece{*name, bytes, *sha, static_cast<int>(segment), *offset});
    }
    return Delivery(*build, *phrase, std::move(segments), std::move(files));
}

void check(const Delivery& delivery, const StreamEntry& entry, std::string_view manifestJson,
           std::string_view graphJson) {
    if (delivery.build != entry.build) throw consistencyError("build");
    auto manifest = json::parseObject(manifestJson);
    if (!manifest) throw consistencyError("manifest");
    const Json* test = json::member(*manifest, "test");
    // Only a boolean true marks a test manifest; an absent member or a value of another type
    // passes.
    if (test != nullptr && test->is_boolean() && test->get<bool>()) {
        throw consistencyError("test manifest");
    }
    const std::string* mode = stringAt(*manifest, "mode");
    const std::string* id = stringAt(*manifest, "id");
    auto version = PackJson::whole(json::member(*manifest, "version"));
    // The manifest's version is matched with the entry's `player` field, and is unrelated to the
    // format version 2 that parse requires of the delivery.
    if (mode == nullptr || *mode != entry.mode || id == nullptr || *id != entry.id || !version ||
        *version != entry.player) {
        throw consistencyError("manifest identity");
    }
    std::vector<PackArchive::Piece> listed;
    try {
        listed = PackArchive::pieces(*manifest);
    } catch (const PackArchiveError&) {
        throw consistencyError("manifest pieces");
    }
    // The map holds pointers into `listed`, so that vector must be complete before this point and
    // stay unchanged while the map is in use.
    std::map<std::string, const PackArchive::Piece*, std::less<>> byFile;
    for (const auto& piece : listed) {
        if (!byFile.emplace(piece.file, &piece).second) {
            throw consistencyError("manifest names a piece twice");
        }
    }

    std::set<std::string, std::less<>> seen;
    for (const auto& p : delivery.files) {
        if (!seen.insert(p.name).second) throw consistencyError(p.name + " twice");
        auto found = byFile.find(p.name);
        if (found == byFile.end()) throw consistencyError(p.name + " is not the manifest's");
        if (found->second->bytes != p.bytes) throw consistencyError(p.name + " size");
        // The manifest carries only the leading digits of a digest, so the full one is tested for
        // that beginning instead of for equality.
        if (!p.sha256.starts_with(found->second->sha)) throw consistencyError(p.name + " sha");
    }
    // By now the delivery's names are known to be distinct and all in the manifest, and the
    // manifest's are distinct too. A smaller count is therefore the only way left for the two sets
    // to differ.
    if (seen.size() < listed.size()) throw consistencyError("a manifest piece is missing");
    if (static_cast<std::int64_t>(delivery.files.size()) != entry.pieces) {
        throw consistencyError("pieces");
    }
    if (delivery.totalBytes() != entry.piecesBytes) throw consistencyError("piecesBytes");
    if (static_cast<std::int64_t>(delivery.segments.size()) != entry.segments) {
        throw consistencyError("segments");
    }
    checkLayout(delivery);

    std::set<std::string> opening = openingPieces(delivery.openingPhrase, *manifest, graphJson);
    std::set<std::string> first;
    std::int64_t firstBytes = 0;
    for (const auto& p : delivery.files) {
        if (p.segment != 0) continue;
        first.insert(p.name);
        firstBytes += p.bytes;
    }
    // Names are compared as sets, so a file sounded by two layers counts once, and the order
    // within the segment doesn't matter. A file too many in segment 0 fails just like a missing
    // one.
    if (first != opening) throw consistencyError("segment 0 is not the opening phrase");
    if (firstBytes > openingBytesMax) throw consistencyError("opening over 3 MiB");
}

std::set<std::string> openingPieces(std::int64_t phrase, const nlohmann::json& manifest,
                                    std::string_view graphJson) {
    auto graph = json::parseObject(graphJson);
    if (!graph) throw consistencyError("graph");
    const Json* groups = json::member(*graph, "groups");
    const Json* phrases = json::member(*graph, "phrases");
    // `groups` must have a first element because front() is taken below. An empty `phrases` is let
    // through here and fails at the phrase lookup instead.
    if (!isArrayOfObjects(groups) || groups->empty() || !isArrayOfObjects(phrases)) {
        throw consistencyError("graph");
    }
    const Json* tracks = json::member(groups->front(), "tracks");
    if (tracks == nullptr || !tracks->is_array()) throw consistencyError("graph");
    // Checking all the tracks up front means the get<std::string>() in the comparison below can't
    // throw a JSON type error in place of a DeliveryError.
    for (const auto& t : *tracks) {
        if (!t.is_string()) throw consistencyError("graph");
    }

    const Json* opening = nullptr;
    for (const auto& p : *phrases) {
        auto id = PackJson::whole(json::member(p, "id"));
        if (id && *id == phrase) {
            opening = &p;
            break;
        }
    }
    if (opening == nullptr) throw consistencyError("opening phrase not in the first group");
    const std::string* track = stringAt(*opening, "track");
    bool inFirstGroup = false;
    if (track != nullptr) {
        for (const auto& t : *tracks) inFirstGroup = inFirstGroup || t.get<std::string>() == *track;
    }
    // A phrase without a layers object is refused with the same text as one whose track lies
    // outside the first group.
    const Json* layers = json::member(*opening, "layers");
    if (!inFirstGroup || layers == nullptr || !layers->is_object()) {
        throw consistencyError("opening phrase not in the first group");
    }

    const Json* stems = json::member(manifest, "stems");
    std::set<std::string> result;
    for (const auto& [layer, on] : layers->items()) {
        // Layers that are off, or whose value isn't a boolean, sound nothing and need no piece.
        if (!on.is_boolean() || !on.get<bool>()) continue;
        const Json* stem = nullptr;
        if (stems != nullptr && stems->is_array()) {
            for (const auto& s : *stems) {
                const std::string* name = stringAt(s, "name");
                if (name != nullptr && *name == layer) {
                    stem = &s;
                    break;
                }
            }
        }
        // A layer that no stem is named after is passed over, whereas a stem that is found but
        // lacks the needed piece is an error further down.
        if (stem == nullptr) continue;
        // A stem's chunk can point the phrase at another piece. For phrase 7, a chunk with id 7
        // and source 3 selects piece 3; without such a chunk, or without a whole-number source in
        // it, piece 7 is used.
        std::int64_t source = phrase;
        if (const Json* chunks = json::member(*stem, "chunks"); chunks && chunks->is_array()) {
            for (const auto& chunk : *chunks) {
                auto id = PackJson::whole(json::member(chunk, "id"));
                if (id && *id == phrase) {
                    if (auto from = PackJson::whole(json::member(chunk, "source"))) source = *from;
                    break;
                }
            }
        }
        const std::string failure = "opening " + layer + " piece";
        const Json* list = json::member(*stem, "pieces");
        if (!isArrayOfObjects(list)) throw consistencyError(failure);
        const Json* chosen = nullptr;
        for (const auto& piece : *list) {
            auto id = PackJson::whole(json::member(piece, "id"));
            if (id && *id == source) {
                chosen = &piece;
                break;
            }
        }
        const std::string* file = chosen ? stringAt(*chosen, "file") : nullptr;
        if (file == nullptr) throw consistencyError(failure);
        result.insert(*file);
    }
    // This is reached with an empty set when all layers were off or had no stem, and such an
    // opening is refused.
    if (result.empty()) throw consistencyError("opening phrase sounds nothing");
    return result;
}

}  // namespace tovren::DeliveryCheck

#pragma once
// The signed catalogue, version 2: signature check, entry rules, build and
// release ids, the replacement rule and the URL rules for catalogue URLs,
// bases and redirect targets. Pure functions; safe from any thread.
//
// File layout: a line "ed25519:<base64 signature>", a line feed, then the
// JSON payload; the signature covers exactly the payload bytes.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "packs/core/catalogue/StreamIndex.h"
#include "support/Encoding.h"

namespace tovren::StreamIndexV2 {

inline constexpr int indexBytesMax = 524'288;
inline constexpr std::int64_t jsonBytesMax = 8'388'608;

// The pack CDN and the release mirror with its two download hosts.
inline constexpr std::string_view r2Host = "packs.tovren.app";
inline constexpr std::string_view mirrorHost = "github.com";
inline constexpr std::string_view mirrorDownloadHost = "objects.githubusercontent.com";
inline constexpr std::string_view mirrorAssetHost = "release-assets.githubusercontent.com";
const std::set<std::string, std::less<>>& assetHosts();
const std::set<std::string, std::less<>>& loopbackHosts();
inline constexpr std::string_view mirrorReleasePath =
    "/z8m-yard/tovren-releases/releases/download/";
// Catalogue URLs used when none are configured.
const std::vector<std::string>& defaultIndexURLs();

// Lower-case hexadecimal, two characters per byte.
std::string hex(std::string_view bytes);
// The SHA-256 of the bytes as 64 lower-case hex characters.
std::string sha256(std::string_view bytes);

// Why a catalogue file is refused as a whole:
// - signature: no well-formed signature line (no line feed, not
//   "ed25519:" and the Base64 of 64 bytes), as when a mirror serves some
//   other page in its place;
// - key: the signature does not hold for the key. The file was signed with
//   another key, or changed after it was signed; nothing tells the two apart;
// - payload: the signature holds, but what it covers is not a version-2
//   catalogue (not a JSON object, "version", "sequence" or "packs" wrong).
enum class Refusal { signature, key, payload };
// "signature", "key" or "payload": the words of the status and the log.
std::string_view word(Refusal refusal);

// The payload (a view into `file`) when the signature line is well formed
// and the signature holds for the 32-byte public key.
std::optional<std::string_view> signedPayload(std::string_view file, const Bytes& publicKey);

// The catalogue, or why the file is refused. Invalid entries are dropped;
// the file's bytes are kept as `text`.
std::variant<StreamIndex, Refusal> check(std::string file, const Bytes& publicKey,
                                         bool allowLoopbackHTTP);
// The catalogue, or nothing when the file is invalid.
std::optional<StreamIndex> verified(std::string file, const Bytes& publicKey,
                                    bool allowLoopbackHTTP);

// One element of "packs", or nothing when it breaks a rule.
std::optional<StreamEntry> entry(const nlohmann::json& element, bool allowLoopbackHTTP);
// {"bytes": 1..max, "sha256": hex of 64} and no other key.
std::optional<FileRef> fileRef(const nlohmann::json* value, std::int64_t max);
// A whole number: integral, not a boolean, magnitude below 9e15.
std::optional<std::int64_t> integer(const nlohmann::json* value);

std::string buildId(std::string_view manifestSha, std::string_view graphSha);
std::string releaseId(std::string_view manifestSha, std::string_view graphSha,
                      std::string_view deliverySha);

// True when `candidate` may replace `current`: a higher sequence, or the
// same sequence with identical bytes.
bool accepts(const StreamIndex& candidate, const StreamIndex* current);

// May the engine fetch from this URL, or follow a redirect to it?
bool redirectAllowed(std::string_view url, bool allowLoopbackHTTP);
// The redirect rule, and no query (an empty one counts).
bool indexURLAllowed(std::string_view url, bool allowLoopbackHTTP);
// May this URL serve as a base of the entry with that id and release?
bool baseAllowed(std::string_view url, std::string_view id, std::string_view release12,
                 bool allowLoopbackHTTP);
// Does the URL lie on the release mirror?
bool isMirror(std::string_view url);

}  // namespace tovren::StreamIndexV2

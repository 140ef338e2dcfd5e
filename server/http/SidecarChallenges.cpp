/*
 * Signs outgoing requests and checks incoming ones by computing the same keyed proof on both
 * sides. sign and verify both go through proof, so they agree only when token, nonce, method,
 * target, timestamp and body are the same. verify works from cheap to costly: header shapes, time
 * window, proof, then the memory of used nonces. That memory is the only state that changes, and
 * only a request that passed all the earlier checks adds to it.
 */
#include "server/http/SidecarChallenges.h"

#include <algorithm>
#include <charconv>

#include "server/http/SidecarGate.h"
#include "guards/PageDoor.h"
#include "support/Ascii.h"
#include "support/Crypto.h"
#include "support/Encoding.h"
#include "support/HttpClient.h"
#include "support/Url.h"

namespace tovren {
namespace {

// Lower case matters when reading: verify finds these names in a map by exact comparison, so a key
// in another case counts as missing.
constexpr std::string_view nonceHeaderName = "x-tovren-nonce";
constexpr std::string_view timestampHeaderName = "x-tovren-timestamp";
constexpr std::string_view proofHeaderName = "x-tovren-proof";

void setHeader(HttpRequest& request, std::string_view name, std::string value) {
    auto& headers = request.headers;
    // Removes every spelling of the name, so one value remains and a stale proof cannot travel
    // beside the new one.
    headers.erase(
        std::remove_if(headers.begin(), headers.end(),
                       [&](const auto& h) { return ascii::equalsIgnoringCase(h.first, name); }),
        headers.end());
    headers.emplace_back(std::string(name), std::move(value));
}

// Exactly 13 ASCII digits; with that length the value always fits in int64.
std::optional<std::int64_t> readTimestamp(std::string_view text) {
    if (text.size() != 13) return std::nullopt;
    if (!std::all_of(text.begin(), text.end(), ascii::isDigit)) return std::nullopt;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

SidecarChallenges::SidecarChallenges(const Clock& clock, std::int64_t validity)
    : clock_(clock), validity_(validity) {}

std::int64_t SidecarChallenges::nowMillis() const { return toUnixMillis(clock_.now()); }

std::optional<std::string> SidecarChallenges::nonce() {
    // Sixteen bytes give the 32 hex characters that verify asks for.
    auto bytes = secureRandomBytes(16);
    if (!bytes) return std::nullopt;
    return hexEncode(*bytes);
}

std::optional<std::string> SidecarChallenges::requestTarget(std::string_view url) {
    auto parts = splitUrl(url);
    if (!parts) return std::nullopt;
    std::string target = parts->path;
    if (parts->query) {
        target += '?';
        target += *parts->query;
    }
    return target;
}

std::optional<std::string> SidecarChallenges::proof(std::string_view token, std::string_view nonce,
                                                    std::string_view method,
                                                    std::string_view target, std::int64_t timestamp,
                                                    std::string_view body) {
    // An empty token fails here too, so verify refuses every request while no token is set.
    if (token.size() != 64) return std::nullopt;
    auto key = hexDecode(token);
    if (!key) return std::nullopt;

    const std::string upperMethod = ascii::uppercased(method);

    std::string text;
    // 20 is the longest int64 in decimal, sign included; 64 is the body digest in hex; 4 is the
    // line breaks.
    text.reserve(nonce.size() + upperMethod.size() + target.size() + 20 + 64 + 4);
    // The line breaks keep neighbouring fields apart. Without them, method "A" with target "B/x"
    // would sign the same text as "AB" with "/x".
    text.append(nonce).append(1, '\n');
    text.append(upperMethod).append(1, '\n');
    text.append(target).append(1, '\n');
    text.append(std::to_string(timestamp)).append(1, '\n');
    // The body enters as its digest, so the signed text stays short and line breaks in the body
    // cannot pass for field ends.
    auto digest = sha256(body);
    text.append(hexEncode(digest.data(), digest.size()));

    auto code = hmacSha256(*key, text);
    return hexEncode(code.data(), code.size());
}

bool SidecarChallenges::sign(HttpRequest& request, std::string_view token, std::int64_t nowMillis) {
    if (token.empty()) return false;
    auto target = requestTarget(request.url);
    if (!target) return false;
    auto madeNonce = nonce();
    if (!madeNonce) return false;
    // An unset method is signed as GET, so the proof holds only if the receiver also sees GET.
    std::string_view method = request.method.empty() ? std::string_view("GET") : request.method;
    auto signature = proof(token, *madeNonce, method, *target, nowMillis, request.body);
    if (!signature) return false;
    // The request is first changed here, after every step that can fail.
    setHeader(request, nonceHeaderName, *madeNonce);
    setHeader(request, timestampHeaderName, std::to_string(nowMillis));
    setHeader(request, proofHeaderName, *signature);
    return true;
}

bool SidecarChallenges::verify(const std::optional<std::string>& nonceHeader,
                               const std::optional<std::string>& timestampHeader,
                               const std::optional<std::string>& proofHeader,
                               std::string_view token, std::string_view method,
                               std::string_view target, std::string_view body) {
    // Shape checks first: nothing malformed reaches the cryptography.
    if (!nonceHeader || !isLowerHex(*nonceHeader, 32)) return false;
    if (!timestampHeader) return false;
    auto timestamp = readTimestamp(*timestampHeader);
    if (!timestamp) return false;
    if (!proofHeader || proofHeader->size() != 64) return false;

    std::int64_t now = nowMillis();
    // The smaller is taken from the larger, so a sender's clock may be ahead or behind. With a
    // validity of 10000, a gap of 10000 passes and 10001 is refused.
    std::int64_t difference = now > *timestamp ? now - *timestamp : *timestamp - now;
    if (difference > validity_) return false;

    auto expected = proof(token, *nonceHeader, method, target, *timestamp, body);
    if (!expected) return false;
    // Must come before the nonce memory is used: otherwise a request without a valid proof could
    // use up a nonce or make the map grow.
    if (!secretsEqual(*proofHeader, *expected)) return false;

    std::int64_t pruneAt = nowMillis();
    for (auto it = used_.begin(); it != used_.end();) {
        // A nonce must be remembered for as long as its timestamp is accepted. With timestamp T
        // and validity 10000, the window check still passes at T + 10000, so the entry has to
        // survive that millisecond; hence "<" and not "<=".
        if (it->second < pruneAt)
            it = used_.erase(it);
        else
            ++it;
    }
    if (used_.count(*nonceHeader)) return false;
    used_.emplace(*nonceHeader, *timestamp + validity_);
    return true;
}

bool SidecarChallenges::verify(const std::map<std::string, std::string>& headers,
                               std::string_view token, std::string_view method,
                               std::string_view target, std::string_view body) {
    auto value = [&](const std::string& name) -> std::optional<std::string> {
        auto it = headers.find(name);
        if (it == headers.end()) return std::nullopt;
        return it->second;
    };
    return verify(value(std::string(nonceHeaderName)), value(std::string(timestampHeaderName)),
                  value(std::string(proofHeaderName)), token, method, target, body);
}

}  // namespace tovren

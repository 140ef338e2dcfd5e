/*
 * Makes and checks proofs with one key, settled in the constructor. sign and verify build the same
 * five-line text through requestText and pass it to mac, so a change there must reach the other
 * side too. verify checks shape, time and MAC first and the nonce map last, the only state that
 * changes after construction and the only part under the lock. response reuses the request's
 * nonce, which ties the answer to that request.
 */
#include "server/HealthSidecarProof.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <vector>

#include "health/HealthNative.h"
#include "support/Clock.h"
#include "support/Encoding.h"

namespace tovren {

namespace {

// The pieces of a proof between its dots; empty pieces do not count.
std::vector<std::string_view> pieces(std::string_view proof) {
    // The views point into the proof's own text. "12..ab" gives "12" and "ab"; a dot at the end
    // adds nothing, as the last round starts at the text's size and finds no piece.
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= proof.size()) {
        std::size_t dot = proof.find('.', start);
        if (dot == std::string_view::npos) dot = proof.size();
        if (dot > start) out.push_back(proof.substr(start, dot - start));
        start = dot + 1;
    }
    return out;
}

std::string digestHex(std::string_view body) {
    Digest d = sha256(body);
    return hexEncode(d.data(), d.size());
}

std::string requestText(std::string_view method, std::string_view target, std::string_view ms,
                        std::string_view nonce, std::string_view body) {
    std::string text;
    text.append(method).append("\n").append(target).append("\n").append(ms);
    text.append("\n").append(nonce).append("\n").append(digestHex(body));
    return text;
}

std::optional<double> readNumber(std::string_view text) {
    double value = 0;
    // The whole text must be a number: "12x" stops at the x and is refused. from_chars also reads
    // "nan" and "inf", which verify's time check turns away.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

HealthSidecarProof::HealthSidecarProof(std::string token)
    : HealthSidecarProof(std::move(token), SystemClock::shared()) {}

HealthSidecarProof::HealthSidecarProof(std::string token, const Clock& clock)
    : token_(std::move(token)), clock_(clock) {
    if (auto key = derivedKey(token_)) {
        key_ = *key;
    } else if (auto bytes = secureRandomBytes(key_.size())) {
        std::copy(bytes->begin(), bytes->end(), key_.begin());
    } else {
        // No randomness at all: a key nobody else can know is still needed.
        key_ = sha256(std::to_string(clock_.monotonicNow().time_since_epoch().count()) + token_);
    }
}

std::optional<Digest> HealthSidecarProof::derivedKey(std::string_view token) {
    // 64 digits decode to 32 bytes, and those bytes, not the text, are the HMAC key.
    if (token.size() != 64) return std::nullopt;
    auto bytes = hexDecode(token);
    if (!bytes) return std::nullopt;
    return hmacSha256(*bytes, keyLabel);
}

double HealthSidecarProof::nowMs() const {
    using namespace std::chrono;
    // Gives milliseconds for a clock that counts microseconds: 1500 ticks become 1.5.
    return static_cast<double>(clock_.now().time_since_epoch().count()) / 1000.0;
}

std::string HealthSidecarProof::mac(std::string_view text) const {
    Bytes key(key_.begin(), key_.end());
    Digest digest = hmacSha256(key, text);
    return base64UrlEncode(Bytes(digest.begin(), digest.end()));
}

std::string HealthSidecarProof::sign(std::string_view method, std::string_view target,
                                     std::string_view body) const {
    auto ms = std::to_string(static_cast<long long>(std::trunc(nowMs())));
    std::string nonce = HealthNative::random(16);
    // The MAC covers the very digits that are sent, so verify can use them as they came.
    return ms + "." + nonce + "." + mac(requestText(method, target, ms, nonce, body));
}

bool HealthSidecarProof::verify(std::string_view proof, std::string_view method,
                                std::string_view target, std::string_view body) {
    auto parts = pieces(proof);
    if (parts.size() != 3) return false;
    auto stamp = readNumber(parts[0]);
    if (!stamp) return false;
    double now = nowMs();
    // Written so that NaN (and infinities) fail: every comparison with NaN is false.
    if (!(std::fabs(now - *stamp) <= windowMs)) return false;
    if (!constantTimeEqual(mac(requestText(method, target, parts[0], parts[1], body)), parts[2]))
        return false;

    // Only a proof with the right MAC gets this far, so a wrong one leaves no nonce behind.
    std::lock_guard guard(lock_);
    for (auto it = nonces_.begin(); it != nonces_.end();) {
        // An entry goes only once its time is past: at exactly that time the window check still
        // accepts the proof, so its nonce must still be known. A stamp 60000 ms ahead of now is
        // kept for 120000 ms.
        it = it->second < now ? nonces_.erase(it) : std::next(it);
    }
    std::string nonce(parts[1]);
    if (nonces_.count(nonce)) return false;
    // The proof stays acceptable until its own time plus the window, and
    // never shorter than the window from now.
    nonces_.emplace(std::move(nonce), std::max(now, *stamp) + windowMs);
    return true;
}

std::string HealthSidecarProof::response(std::string_view requestProof, int status,
                                         std::string_view body) const {
    auto parts = pieces(requestProof);
    if (parts.size() != 3) return "";
    std::string text(parts[1]);
    text.append("\n").append(std::to_string(status)).append("\n").append(digestHex(body));
    return mac(text);
}

}  // namespace tovren

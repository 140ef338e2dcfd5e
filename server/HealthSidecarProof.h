#pragma once
// Proofs on the loopback traffic between the server and the health sidecar.
// Both sides derive one HMAC-SHA256 key from the per-launch sidecar token; a
// request proof is "<ms>.<nonce>.<mac>" over the method, the raw target, the
// time, the nonce and the body's digest, and an answer proof is the MAC of
// the request's nonce, the answer's status and the answer body's digest.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/Crypto.h"

namespace tovren {

class Clock;

class HealthSidecarProof {
public:
    // How far a request proof's time may lie from now, either way.
    static constexpr double windowMs = 60000.0;
    // The label both sides feed to HMAC-SHA256 to turn the token into the key.
    static constexpr std::string_view keyLabel = "tovren-health-proof-v1";

    // An unusable token gives a random key: this side's proofs then verify
    // nowhere and no peer's proofs verify here.
    explicit HealthSidecarProof(std::string token);
    HealthSidecarProof(std::string token, const Clock& clock);

    // The token the sidecar is started with.
    const std::string& token() const { return token_; }

    // The key for a token of 64 hexadecimal digits; nullopt otherwise.
    static std::optional<Digest> derivedKey(std::string_view token);

    std::string sign(std::string_view method, std::string_view target, std::string_view body) const;
    // True once for a genuine proof whose time lies within the window;
    // false for anything else, including a nonce already accepted.
    bool verify(std::string_view proof, std::string_view method, std::string_view target,
                std::string_view body);
    // The answer proof for `requestProof`; empty when that is malformed.
    std::string response(std::string_view requestProof, int status, std::string_view body) const;

private:
    std::string mac(std::string_view text) const;
    double nowMs() const;

    std::string token_;
    Digest key_{};
    const Clock& clock_;
    std::mutex lock_;
    // Accepted nonces and the time (ms) after which their proof can no
    // longer pass the freshness check, so a replay is caught for as long as
    // the proof itself would be accepted.
    std::map<std::string, double> nonces_;
};

}  // namespace tovren

#pragma once
// Request proofs between the local server and the agent daemon.
//
// A signed request carries "x-tovren-nonce" (32 lower-case hex characters),
// "x-tovren-timestamp" (milliseconds since 1970) and "x-tovren-proof": the
// HMAC-SHA256, keyed with the decoded sidecar token, of
//   nonce \n METHOD \n target \n timestamp \n sha256-hex(body)
// Answers are never signed.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "support/Clock.h"

namespace tovren {

struct HttpRequest;

class SidecarChallenges {
public:
    static constexpr std::int64_t defaultValidity = 10000;  // milliseconds

    // The clock must outlive the verifier.
    explicit SidecarChallenges(const Clock& clock = SystemClock::shared(),
                               std::int64_t validity = defaultValidity);

    // 16 secure random bytes as 32 lower-case hex characters; nullopt when
    // the random generator fails.
    static std::optional<std::string> nonce();

    // The request target signed for an outgoing URL: its percent-encoded path,
    // plus "?" and the query whenever the URL has a query (also an empty one).
    // nullopt when the text does not split as a URL.
    static std::optional<std::string> requestTarget(std::string_view url);

    // The proof for one request; nullopt when the token is not 64 hex
    // characters. The method is upper-cased before signing.
    static std::optional<std::string> proof(std::string_view token, std::string_view nonce,
                                            std::string_view method, std::string_view target,
                                            std::int64_t timestamp, std::string_view body);

    // Adds (replacing any present) the three proof headers to an outgoing
    // request signed at `nowMillis`. False, with the request unchanged, when
    // the token is empty or unusable, the URL does not split or no nonce can
    // be made.
    static bool sign(HttpRequest& request, std::string_view token, std::int64_t nowMillis);

    // Checks an incoming request by its three proof header values (nullopt
    // when the header is missing), the request's own method, its target as
    // received and its body. Accepts each nonce once; a refusal leaves the
    // nonce memory unchanged. Not thread-safe: the server calls it from its
    // queue only.
    bool verify(const std::optional<std::string>& nonceHeader,
                const std::optional<std::string>& timestampHeader,
                const std::optional<std::string>& proofHeader, std::string_view token,
                std::string_view method, std::string_view target, std::string_view body);

    // The same, reading the three proof headers from the request's
    // lower-case header map.
    bool verify(const std::map<std::string, std::string>& headers, std::string_view token,
                std::string_view method, std::string_view target, std::string_view body);

    // Nonces remembered now (for tests of the memory's pruning).
    std::size_t rememberedCount() const { return used_.size(); }

private:
    std::int64_t nowMillis() const;

    const Clock& clock_;
    std::int64_t validity_;
    std::unordered_map<std::string, std::int64_t> used_;  // nonce -> remembered until
};

}  // namespace tovren

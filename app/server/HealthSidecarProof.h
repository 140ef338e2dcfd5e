#pragma once
// The proof key shared with the health sidecar, built from the sidecar token.
#include <string>

namespace tovren {

class HealthSidecarProof {
public:
    explicit HealthSidecarProof(std::string token) : token_(std::move(token)) {}
    // The token the sidecar is started with.
    const std::string& token() const { return token_; }

private:
    std::string token_;
};

}  // namespace tovren

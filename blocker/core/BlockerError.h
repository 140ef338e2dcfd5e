#pragma once
// The blocking engine's failures. The bridge reports each under its page code.
#include <optional>
#include <stdexcept>
#include <string_view>

namespace tovren {

class BlockerError : public std::runtime_error {
public:
    enum class Code { invalid, stale, otherSession, missingToken };

    explicit BlockerError(Code code);

    Code code() const noexcept { return code_; }

    // "invalid", "stale", "otherSession", "missingToken".
    static std::string_view rawValue(Code code);
    // "invalid", "stale", "other-session", "missing-token".
    static std::string_view pageCode(Code code);
    // Exactly the four raw values; anything else names no code.
    static std::optional<Code> fromRawValue(std::string_view text);

private:
    Code code_;
};

}  // namespace tovren

#pragma once
// The error the weather engine throws: a page-facing code, or a refused
// change that carries the state the page must catch up with.
#include <exception>
#include <optional>

#include "weather/core/SkyValues.h"

namespace tovren {

class SkyFailure : public std::exception {
public:
    explicit SkyFailure(SkyErrorCode code) : code_(code) {}
    static SkyFailure staleRev(SkyState state);

    // staleRev for a refused change.
    SkyErrorCode code() const { return code_; }
    // The state carried by a refused change; none for a plain code.
    const std::optional<SkyState>& state() const { return state_; }
    bool isStaleRev() const { return state_.has_value(); }

    const char* what() const noexcept override;
    friend bool operator==(const SkyFailure& a, const SkyFailure& b) {
        return a.code_ == b.code_ && a.state_ == b.state_;
    }

private:
    SkyErrorCode code_;
    std::optional<SkyState> state_;
};

}  // namespace tovren

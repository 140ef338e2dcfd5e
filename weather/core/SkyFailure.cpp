/*
 * Builds the refusal that carries a state and serves the code's text as the exception message.
 */
#include "weather/core/SkyFailure.h"

namespace tovren {

SkyFailure SkyFailure::staleRev(SkyState state) {
    SkyFailure failure(SkyErrorCode::staleRev);
    failure.state_ = std::move(state);
    return failure;
}

const char* SkyFailure::what() const noexcept { return skyText(code_).data(); }

}  // namespace tovren

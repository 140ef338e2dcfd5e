/*
 * Turns an error code into the exception's text, so that Code::stale gives a what() of "health:
 * stale".
 */
#include "health/HealthNativeError.h"

namespace tovren {

HealthNativeError::HealthNativeError(Code code)
    : std::runtime_error(std::string("health: ") + name(code)), code_(code) {}

const char* HealthNativeError::name(Code code) {
    switch (code) {
        case Code::keychain:
            return "keychain";
        case Code::stale:
            return "stale";
        case Code::authService:
            return "authService";
        case Code::invalidGrant:
            return "invalidGrant";
        case Code::badAnswer:
            return "badAnswer";
        case Code::scopesMissing:
            return "scopesMissing";
        case Code::busy:
            return "busy";
        case Code::memberLimit:
            return "memberLimit";
    }
    // Reached only by a value outside the enumerators, such as a cast integer; leaving out a
    // default lets compilers warn when a new code lacks its case.
    return "unknown";
}

}  // namespace tovren

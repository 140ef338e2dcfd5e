/*
 * Builds the bridge's exception so that `what()` carries the same text as `code()`.
 */
#include "partners/core/PartnerBridgeError.h"

#include <string>

namespace tovren {

PartnerBridgeError::PartnerBridgeError(Code code)
    : std::runtime_error(std::string(codeText(code))), code_(code) {}

std::string_view PartnerBridgeError::codeText(Code code) {
    switch (code) {
        case Code::invalid:
            return "invalid";
        case Code::forbidden:
            return "forbidden";
        case Code::unavailable:
            return "unavailable";
        case Code::navigated:
            return "navigated";
    }
    // Reached only by a value outside the enumerators, as each named case has returned.
    return "invalid";
}

}  // namespace tovren

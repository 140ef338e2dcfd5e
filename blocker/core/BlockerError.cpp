/*
 * Gives each failure code two spellings: the raw one, which is also the exception's what() text
 * and can be parsed back, and the page one. They differ for the two-word codes, so one cannot
 * stand in for the other.
 */
#include "blocker/core/BlockerError.h"

#include <string>

namespace tovren {

BlockerError::BlockerError(Code code)
    : std::runtime_error(std::string(rawValue(code))), code_(code) {}

std::string_view BlockerError::rawValue(Code code) {
    switch (code) {
        case Code::invalid:
            return "invalid";
        case Code::stale:
            return "stale";
        case Code::otherSession:
            return "otherSession";
        case Code::missingToken:
            return "missingToken";
    }
    return "invalid";
}

std::string_view BlockerError::pageCode(Code code) {
    switch (code) {
        case Code::invalid:
            return "invalid";
        case Code::stale:
            return "stale";
        case Code::otherSession:
            return "other-session";
        case Code::missingToken:
            return "missing-token";
    }
    return "invalid";
}

std::optional<BlockerError::Code> BlockerError::fromRawValue(std::string_view text) {
    // Parsing goes through rawValue, so "otherSession" is found but "other-session" gives nullopt.
    // A new code must join this list as well as both switches.
    for (Code code : {Code::invalid, Code::stale, Code::otherSession, Code::missingToken}) {
        if (rawValue(code) == text) return code;
    }
    return std::nullopt;
}

}  // namespace tovren

/*
 * Maps each error kind to a fixed string literal, so what() allocates nothing, cannot throw and
 * shows no status number.
 */
#include "calendar/google/GoogleError.h"

namespace tovren::google {

const char* GoogleError::what() const noexcept {
    switch (kind_) {
        case Kind::http:
            return "google http error";
        case Kind::notConfigured:
            return "google not configured";
        case Kind::notConnected:
            return "google not connected";
        case Kind::offline:
            return "google offline";
        case Kind::invalidGrant:
            return "google invalid grant";
        case Kind::badAnswer:
            return "google bad answer";
        case Kind::badInput:
            return "google bad input";
        case Kind::keychain:
            return "google keychain";
    }
    // Reached only when kind_ holds a value outside the enumerators, since every named kind
    // returns inside the switch.
    return "google error";
}

}  // namespace tovren::google

/*
 * Turns a helper's state into one line for the log, choosing the sentence by kind and weaving in
 * the desktop's own words where that kind uses them.
 */
#include "blocker/host/DesktopHelperState.h"

namespace tovren {

std::string describeDesktopHelper(const std::string& helper, const DesktopHelperState& state) {
    using Kind = DesktopHelperState::Kind;
    // Carries its own leading space and brackets, so an empty detail leaves no trace in the
    // sentence. With detail "48", outOfDate reads "... is out of date for this desktop (48) and
    // does not run; ...".
    const std::string detail = state.detail.empty() ? "" : " (" + state.detail + ")";
    switch (state.kind) {
        case Kind::running:
            return helper + " runs";
        case Kind::starting:
            return helper + " is being started" + detail;
        case Kind::notInstalled:
            return helper + " is not installed; apps are not hidden" + detail;
        case Kind::needsLogOut:
            return helper + " is installed and enabled but not running: needs log out once "
                            "(the desktop loads a new one at the next login)";
        case Kind::outOfDate:
            return helper + " is out of date for this desktop" + detail +
                   " and does not run; apps are not hidden until Tovren is updated";
        case Kind::disabled:
            return helper + " is turned off in the desktop's settings" + detail +
                   "; apps are not hidden until it is turned on";
        // The detail is an error text here, so it follows a colon instead of standing in brackets:
        // "failed: <text>; apps are not hidden".
        case Kind::failed:
            return helper + " failed" +
                   (state.detail.empty() ? std::string() : ": " + state.detail) +
                   "; apps are not hidden";
        case Kind::unreachable:
            return helper + " cannot be asked: the desktop does not answer" + detail;
    }
    return helper + ": unknown state";
}

}  // namespace tovren

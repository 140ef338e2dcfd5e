/*
 * Compares the CI variable exactly: unset, "1" or "TRUE" all answer false.
 */
#include "testkit/MissingComponent.h"

#include <cstdlib>
#include <string_view>

namespace tovren::testkit {

bool componentsRequired() {
    const char* ci = std::getenv("CI");
    return ci && std::string_view(ci) == "true";
}

}  // namespace tovren::testkit

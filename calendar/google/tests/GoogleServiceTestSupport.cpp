/*
 * Runs the rig's calls that return Json by blocking on await, so a test reads the service's
 * asynchronous answer as a plain return value.
 */
#include "calendar/google/tests/GoogleServiceTestSupport.h"

#include <nlohmann/json.hpp>

namespace tovren::google::testing {

Json ServiceRig::status() {
    return await<Json>([&](auto done) { service->status(done); });
}

Json ServiceRig::connect() {
    return await<Json>([&](auto done) { service->connect(done); });
}

Json ServiceRig::cancel() {
    return await<Json>([&](auto done) { service->cancel(done); });
}

}  // namespace tovren::google::testing

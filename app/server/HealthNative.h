#pragma once
// The native health service as the local server holds it. Its vendor
// operations arrive with the health integration; until then it only carries
// the change hook the server installs.
#include <functional>
#include <string>

#include "support/Json.h"

namespace tovren {

class HealthNative {
public:
    using Reply = std::function<void(int status, std::string body)>;
    // Called when a vendor's connection changes, with a description of the
    // change and a callback for the sidecar's answer.
    std::function<void(const Json& change, Reply reply)> changed;

    // Stops the service's flows at quit.
    void stop() {}
};

}  // namespace tovren

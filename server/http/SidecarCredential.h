#pragma once
// The per-launch token shared with the agent daemon and the health sidecar.
#include <string>

namespace tovren {

class SidecarCredential {
public:
    // 32 secure random bytes as 64 lower-case hexadecimal characters; the
    // empty text when the random generator fails.
    static std::string make();
};

}  // namespace tovren

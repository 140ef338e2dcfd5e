#pragma once
// Builds the process's one sound-pack engine from the bundle's settings and
// the environment: the catalogue key and addresses, the pack folder, the
// packs shipped in the bundle, the network monitor and the agent log. The
// engine comes back unstarted; nothing when the key or the addresses are
// unusable (the application then has no sound packs).
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "support/Json.h"

namespace tovren {
class PackStream;
}

namespace tovren::PackHost {

// The bundle entries read: the catalogue key, Base64 of a 32-byte Ed25519
// public key, and the list of catalogue addresses.
inline constexpr const char* publicKeyEntry = "TovrenPacksPublicKey";
inline constexpr const char* indexURLsEntry = "TovrenPacksIndexURLs";

struct Options {
    // Where the engine's log lines go; none: nowhere.
    std::optional<std::filesystem::path> logFile;
    // Watch the network path with GIO (tests switch it off).
    bool monitorPath = true;
    // The person wants no background downloads on a metered link.
    bool noFillOnMetered = false;
};

std::shared_ptr<PackStream> make(const Json& info,
                                 const std::map<std::string, std::string>& environment,
                                 std::optional<std::filesystem::path> bundle, bool qa,
                                 Options options = {});

}  // namespace tovren::PackHost

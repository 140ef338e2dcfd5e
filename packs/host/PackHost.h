#pragma once
// Builds the process's one sound-pack engine from the bundle's settings and
// the application's: the catalogue key and addresses, the pack folder, the
// packs shipped in the bundle, the network monitor and the agent log. The
// engine comes back unstarted; nothing when the key or the addresses are
// unusable (the application then has no sound packs).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/Json.h"

namespace tovren {
class PackStream;
struct AppSettings;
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

// `qa`: a test run, where the settings' catalogue key and addresses
// replace the bundle's.
std::shared_ptr<PackStream> make(const Json& info, const AppSettings& settings,
                                 std::optional<std::filesystem::path> bundle, bool qa,
                                 Options options = {});

}  // namespace tovren::PackHost

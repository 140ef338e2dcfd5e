#pragma once
// A real sound-pack engine for the server tests that must not reach any
// network: no catalogue address, no path monitor, a key of its own.
#include <filesystem>
#include <memory>

#include "packs/core/stream/PackStream.h"

namespace tovren::servertest {

inline std::shared_ptr<PackStream> quietPackEngine(const std::filesystem::path& root) {
    PackStreamConfig config(root, {}, Bytes(32, 0x5a));
    config.monitorPath = false;
    return PackStream::make(std::move(config));
}

}  // namespace tovren::servertest

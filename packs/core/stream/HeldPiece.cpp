/*
 * Keeps one piece reachable while it moves from memory to a file. written() swaps the bytes for a
 * path under the mutex, and read() tries the memory first, then that path, then the caller's.
 * Digest and size are fixed at construction, so they need no lock and serve to check what a file
 * returns.
 */
#include "packs/core/stream/HeldPiece.h"

#include "packs/core/catalogue/StreamIndexV2.h"
#include "support/AtomicFile.h"

namespace tovren {

std::shared_ptr<HeldPiece> HeldPiece::make(std::string sha,
                                           std::shared_ptr<const std::string> bytes) {
    return std::make_shared<HeldPiece>(std::move(sha), std::move(bytes));
}

HeldPiece::HeldPiece(std::string sha, std::shared_ptr<const std::string> bytes)
    : sha_(std::move(sha)),
      size_(bytes ? static_cast<std::int64_t>(bytes->size()) : 0),
      bytes_(std::move(bytes)) {}

std::shared_ptr<const std::string> HeldPiece::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

std::filesystem::path HeldPiece::file() const {
    std::lock_guard lock(mutex_);
    return file_;
}

void HeldPiece::written(std::filesystem::path file) {
    // Declared before the lock, as locals are destroyed in reverse order.
    std::shared_ptr<const std::string> gone;
    std::lock_guard lock(mutex_);
    file_ = std::move(file);
    // Freed (or handed back to the pool) after the lock is released.
    gone = std::move(bytes_);
}

std::shared_ptr<const std::string> HeldPiece::read(const std::filesystem::path& placed) const {
    if (auto held = bytes()) return held;
    // Renamed between the two reads at worst: then the placed copy is there.
    for (const auto& path : {file(), placed}) {
        std::error_code error;
        if (path.empty() || !std::filesystem::is_regular_file(path, error)) continue;
        FileRead got = readWholeFile(path);
        if (got.status != FileRead::Status::ok) continue;
        // The size goes first, which spares hashing a file of the wrong length.
        if (static_cast<std::int64_t>(got.bytes.size()) == size_ &&
            StreamIndexV2::sha256(got.bytes) == sha_) {
            return std::make_shared<const std::string>(std::move(got.bytes));
        }
    }
    return nullptr;
}

}  // namespace tovren

/*
 * Lends string capacity out and takes it back, with one mutex guarding the spare list, its byte
 * total and the keeping flag. A buffer leaves through take(), is filled by the caller and wrapped
 * by share(), whose deleter hands it to give() when the last holder lets go. After release(),
 * give() keeps nothing until take() turns keeping on again.
 */
#include "packs/core/stream/PieceBuffers.h"

#include <algorithm>

namespace tovren {

std::shared_ptr<PieceBuffers> PieceBuffers::make(std::size_t keepBytes) {
    return std::make_shared<PieceBuffers>(keepBytes);
}

std::string PieceBuffers::take(std::size_t bytes) {
    std::string out;
    {
        std::lock_guard lock(mutex_);
        keeping_ = true;
        // The smallest spare buffer that fits, so large ones stay for large
        // pieces.
        auto best = spare_.end();
        for (auto it = spare_.begin(); it != spare_.end(); ++it) {
            if (it->capacity() >= bytes &&
                (best == spare_.end() || it->capacity() < best->capacity())) {
                best = it;
            }
        }
        if (best != spare_.end()) {
            // Counted off before the move, while the string still reports its capacity.
            spareBytes_ -= best->capacity();
            out = std::move(*best);
            spare_.erase(best);
        }
    }
    out.clear();
    out.reserve(bytes);
    return out;
}

std::shared_ptr<const std::string> PieceBuffers::share(std::string bytes) {
    // Held weakly, so pieces still in use don't keep the pool alive.
    std::weak_ptr<PieceBuffers> pool = weak_from_this();
    return std::shared_ptr<const std::string>(
        new std::string(std::move(bytes)), [pool](const std::string* held) {
            std::unique_ptr<std::string> owned(const_cast<std::string*>(held));
            if (auto buffers = pool.lock()) buffers->give(std::move(*owned));
        });
}

void PieceBuffers::give(std::string buffer) {
    const std::size_t capacity = buffer.capacity();
    std::lock_guard lock(mutex_);
    if (!keeping_ || spareBytes_ + capacity > keepBytes_) return;  // freed on the way out
    buffer.clear();
    spareBytes_ += capacity;
    spare_.push_back(std::move(buffer));
}

void PieceBuffers::release() {
    // Declared before the lock, so it is destroyed after it: the memory is freed with the mutex
    // already released.
    std::vector<std::string> freed;
    std::lock_guard lock(mutex_);
    freed.swap(spare_);
    spareBytes_ = 0;
    keeping_ = false;
}

std::size_t PieceBuffers::spareBytes() const {
    std::lock_guard lock(mutex_);
    return spareBytes_;
}

}  // namespace tovren

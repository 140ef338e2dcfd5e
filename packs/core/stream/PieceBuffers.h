#pragma once
// Keeps the memory of pieces that have been stored, for the pieces that come
// next. A piece is assembled, checked, held until it is durable and then let
// go; handing the same memory round again spares the system a fresh page
// for every 4 KiB of every piece (touching fresh pages costs far more than
// copying into pages already in use). Holds at most `keepBytes` of spare
// capacity; beyond that buffers are freed. Any thread.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tovren {

class PieceBuffers : public std::enable_shared_from_this<PieceBuffers> {
public:
    static std::shared_ptr<PieceBuffers> make(std::size_t keepBytes);

    // An empty buffer with room for at least `bytes`.
    std::string take(std::size_t bytes);
    // The buffer's memory comes back when its last holder lets go, also
    // after the pool itself is gone (it is freed then).
    std::shared_ptr<const std::string> share(std::string bytes);
    void give(std::string buffer);
    // Frees every spare buffer, and those given back later, until the next
    // take(): a piece handed out to the page comes back whenever its answer
    // has been written, which may be long after pieces stopped flowing.
    void release();
    std::size_t spareBytes() const;

    explicit PieceBuffers(std::size_t keepBytes) : keepBytes_(keepBytes) {}

private:
    const std::size_t keepBytes_;
    mutable std::mutex mutex_;
    std::vector<std::string> spare_;
    std::size_t spareBytes_ = 0;
    bool keeping_ = true;
};

}  // namespace tovren

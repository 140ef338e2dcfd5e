// The pool of piece buffers: a stored piece's memory is handed out again,
// within the pool's limit, and a buffer outliving its pool is simply freed.
#include "packs/core/stream/PieceBuffers.h"

#include <gtest/gtest.h>

namespace tovren {
namespace {

TEST(PieceBuffers, AHeldPieceComesBackForTheNextOneWhenLetGo) {
    auto pool = PieceBuffers::make(4 << 20);
    std::string first = pool->take(1 << 20);
    first.assign(1 << 20, 'a');
    const char* memory = first.data();
    auto held = pool->share(std::move(first));
    EXPECT_EQ(held->size(), std::size_t{1} << 20);
    EXPECT_EQ(pool->spareBytes(), 0u);

    auto second = held;  // the writer's reference
    held.reset();
    EXPECT_EQ(pool->spareBytes(), 0u) << "still held by someone";
    second.reset();
    EXPECT_GE(pool->spareBytes(), std::size_t{1} << 20);

    std::string next = pool->take(1 << 19);
    EXPECT_TRUE(next.empty());
    EXPECT_EQ(next.data(), memory);
    EXPECT_EQ(pool->spareBytes(), 0u);
}

TEST(PieceBuffers, KeepsNoMoreThanItsLimitAndGivesOnlyBuffersThatFit) {
    auto pool = PieceBuffers::make(3 << 20);
    for (int i = 0; i < 4; ++i) {
        std::string buffer;
        buffer.reserve(1 << 20);
        pool->give(std::move(buffer));
    }
    EXPECT_LE(pool->spareBytes(), std::size_t{3} << 20);
    EXPECT_GE(pool->spareBytes(), std::size_t{2} << 20);

    // Too small for any spare one: a new buffer, the spares stay.
    const auto spare = pool->spareBytes();
    std::string large = pool->take(2 << 20);
    EXPECT_GE(large.capacity(), std::size_t{2} << 20);
    EXPECT_EQ(pool->spareBytes(), spare);

    pool->release();
    EXPECT_EQ(pool->spareBytes(), 0u);
}

TEST(PieceBuffers, APieceLetGoAfterTheFlowStoppedIsFreedNotKept) {
    auto pool = PieceBuffers::make(4 << 20);
    std::string buffer = pool->take(1 << 20);
    buffer.assign(1 << 20, 'c');
    auto answered = pool->share(std::move(buffer));  // still on its way to the page
    pool->release();
    answered.reset();
    EXPECT_EQ(pool->spareBytes(), 0u) << "kept after the pool let its spares go";

    // Pieces flow again: their memory is kept once more.
    std::string next = pool->take(1 << 20);
    pool->give(std::move(next));
    EXPECT_GE(pool->spareBytes(), std::size_t{1} << 20);
}

TEST(PieceBuffers, APieceHeldPastItsPoolIsFreed) {
    auto pool = PieceBuffers::make(4 << 20);
    auto held = pool->share(std::string(1000, 'b'));
    pool.reset();
    EXPECT_EQ(*held, std::string(1000, 'b'));
    held.reset();  // no pool to go back to; must not touch it
}

}  // namespace
}  // namespace tovren

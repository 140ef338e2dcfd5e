// A piece on its way to the cache is served from memory until its part file
// is written, then from that file (or from the cache once it is renamed
// there) until it is durable. The file is not yet vouched for by a flush:
// a file that is gone, short or changed serves nothing.
#include "packs/core/stream/HeldPiece.h"

#include <gtest/gtest.h>

#include "packs/core/catalogue/StreamIndexV2.h"
#include "packs/core/tests/PackFiles.h"
#include "packs/testkit/PackForge.h"

namespace tovren {
namespace {

TEST(HeldPiece, ServesFromMemoryThenFromItsFileAndNeverWrongBytes) {
    const std::string bytes = testkit::fillerBytes(5000, 77);
    const std::string sha = StreamIndexV2::sha256(bytes);
    std::string altered = bytes;
    altered[4321] ^= 0x01;

    struct Case {
        const char* name;
        std::optional<std::string> part;    // what the part file holds, if it is there
        std::optional<std::string> placed;  // what the cache holds, if anything
        bool served;
    };
    const Case cases[] = {
        {"written, not yet flushed", bytes, std::nullopt, true},
        {"renamed into the cache meanwhile", std::nullopt, bytes, true},
        {"part file changed", altered, std::nullopt, false},
        {"part file cut short", bytes.substr(0, 4096), std::nullopt, false},
        {"part file changed, cache copy good", altered, bytes, true},
        {"gone from both", std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        packtest::TempFolder temp;
        const auto part = temp.path() / "part";
        const auto placed = temp.path() / "piece";
        auto memory = std::make_shared<const std::string>(bytes);
        std::weak_ptr<const std::string> watched = memory;
        auto held = HeldPiece::make(sha, std::move(memory));
        EXPECT_EQ(held->read(placed), watched.lock()) << "not the memory itself";

        packtest::writeFile(part, bytes);
        held->written(part);
        EXPECT_TRUE(watched.expired()) << "memory kept after the write";
        std::filesystem::remove(part);
        if (c.part) packtest::writeFile(part, *c.part);
        if (c.placed) packtest::writeFile(placed, *c.placed);

        auto read = held->read(placed);
        if (c.served) {
            ASSERT_NE(read, nullptr);
            EXPECT_EQ(*read, bytes);
        } else {
            EXPECT_EQ(read, nullptr);
        }
    }
}

}  // namespace
}  // namespace tovren

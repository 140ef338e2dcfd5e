// The piece writer: every piece handed in is written, flushed and placed,
// reported once, also when the writer is destroyed with pieces still on
// their way; a piece already cached counts as stored and is not rewritten.
// Once written, a piece's memory is let go and a file holds its bytes.
#include "packs/core/stream/PieceWriter.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "packs/core/catalogue/StreamIndexV2.h"
#include "packs/core/tests/PackFiles.h"
#include "packs/testkit/PackForge.h"

namespace tovren {
namespace {

struct Reports {
    std::mutex mutex;
    std::map<std::string, int> times;
    std::map<std::string, bool> stored;

    PieceWriter::Report report() {
        return [this](std::vector<PieceWriter::Result> results) {
            std::lock_guard lock(mutex);
            for (const auto& result : results) {
                ++times[result.sha];
                stored[result.sha] = result.stored;
            }
        };
    }
};

std::vector<std::string> pieces(int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
        out.push_back(testkit::fillerBytes(2000 + i * 37, static_cast<std::uint32_t>(900 + i)));
    return out;
}

TEST(PieceWriter, EveryPieceIsPlacedAndReportedOnceEvenWhenTheWriterGoesFirst) {
    packtest::TempFolder temp;
    StreamStore store(temp.path() / "packs");
    const auto bytes = pieces(40);
    // One of them is in the cache already, with other bytes: it stays.
    const std::string cachedSha = StreamIndexV2::sha256(bytes[7]);
    store.commit("placed before", cachedSha);
    Reports reports;
    std::vector<std::shared_ptr<HeldPiece>> held;
    for (const auto& piece : bytes)
        held.push_back(HeldPiece::make(StreamIndexV2::sha256(piece),
                                       std::make_shared<const std::string>(piece)));
    {
        PieceWriter writer(store, reports.report(), 8);
        for (std::size_t i = 0; i < 20; ++i) writer.submit({held[i]});
        writer.drain();
        EXPECT_EQ(writer.bytesInMemory(), 0);
        for (std::size_t i = 0; i < 20; ++i) {
            EXPECT_EQ(held[i]->bytes(), nullptr) << "memory kept after the write";
            EXPECT_FALSE(held[i]->file().empty());
        }
        EXPECT_EQ(held[7]->file(), store.pieceURL(cachedSha));
        std::lock_guard lock(reports.mutex);
        EXPECT_EQ(reports.times.size(), 20u) << "drain returned before every report";
        for (std::size_t i = 20; i < bytes.size(); ++i) writer.submit({held[i]});
    }  // destroyed with pieces still on their way
    for (const auto& piece : bytes) {
        const auto sha = StreamIndexV2::sha256(piece);
        SCOPED_TRACE(sha);
        EXPECT_EQ(reports.times[sha], 1);
        EXPECT_TRUE(reports.stored[sha]);
        EXPECT_EQ(packtest::readFile(store.pieceURL(sha)),
                  sha == cachedSha ? std::string("placed before") : piece);
    }
    EXPECT_TRUE(std::filesystem::is_empty(store.root() / "_incoming"));
}

}  // namespace
}  // namespace tovren

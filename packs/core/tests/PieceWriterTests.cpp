// The piece writer: every piece handed in is written, flushed and placed,
// reported once, also when the writer is destroyed with pieces still on
// their way; a piece already cached counts as stored and is not rewritten.
// Once written, a piece's memory is let go and a file holds its bytes. A
// batch gathers until it is full or the caller has nothing more to hand in.
#include "packs/core/stream/PieceWriter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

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
        PieceWriter writer(store, reports.report(), 8, std::chrono::milliseconds(50));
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

TEST(PieceWriter, ABatchGathersUntilItIsFullOrNothingMoreIsComing) {
    packtest::TempFolder temp;
    StreamStore store(temp.path() / "packs");
    const auto bytes = pieces(5);
    std::vector<std::shared_ptr<HeldPiece>> held;
    for (const auto& piece : bytes)
        held.push_back(HeldPiece::make(StreamIndexV2::sha256(piece),
                                       std::make_shared<const std::string>(piece)));
    Reports reports;
    auto reported = [&] {
        std::lock_guard lock(reports.mutex);
        return reports.times.size();
    };
    // Waits for the event itself; the limit only bounds the wait.
    auto waitFor = [](auto done) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done();
    };
    PieceWriter writer(store, reports.report(), 4, std::chrono::hours(1));
    writer.submit({held[0]});
    writer.submit({held[1]});
    ASSERT_TRUE(waitFor([&] { return !held[1]->file().empty(); }));
    EXPECT_EQ(reported(), 0u) << "flushed a batch that was neither full nor hurried";

    writer.submit({held[2]});
    writer.submit({held[3]});  // the batch is full
    ASSERT_TRUE(waitFor([&] { return reported() == 4; }));

    writer.submit({held[4]});
    writer.flushSoon();
    ASSERT_TRUE(waitFor([&] { return reported() == 5; }));
    for (const auto& piece : bytes) {
        const auto sha = StreamIndexV2::sha256(piece);
        EXPECT_TRUE(reports.stored[sha]);
        EXPECT_EQ(packtest::readFile(store.pieceURL(sha)), piece);
    }
}

}  // namespace
}  // namespace tovren

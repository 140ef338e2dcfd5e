// A store writer killed at any moment leaves every file a reader looks at
// whole: the catalogue copy and the wanted file old or new, every cached
// piece with the content its name promises, every installed build complete.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include <gtest/gtest.h>

#include "packs/core/catalogue/StreamIndexV2.h"
#include "packs/core/tests/PackStoreFixture.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;
using packtest::readFile;
using testkit::ForgedBuild;
using testkit::ForgeOptions;

class StoreCrashTest : public packtest::PackStoreFixture {
protected:
    std::vector<ForgedBuild> builds = {
        ForgedBuild::make(ForgeOptions{.mode = "rain", .id = "rain-one", .pieceBytes = 40000}),
        ForgedBuild::make(ForgeOptions{.mode = "focus", .id = "focus-one", .pieceBytes = 30000}),
        ForgedBuild::make(ForgeOptions{.mode = "waves", .id = "waves-one", .pieceBytes = 50000}),
    };
    std::vector<std::string> catalogues;

    void SetUp() override {
        catalogues = {catalogueOf({&builds[0], &builds[1], &builds[2]}, 1),
                      catalogueOf({&builds[2], &builds[1], &builds[0]}, 2)};
    }

    // Runs in the forked child until it is killed; reports each finished
    // round on the pipe.
    [[noreturn]] void writeForever(int reportFd, int seed) {
        try {
            StreamStore writer(store.root());
            for (int k = 0;; ++k) {
                writer.saveIndex(catalogues[static_cast<std::size_t>(k % 2)]);
                writer.saveWanted({"rain", "focus"}, {{"rain", 1000 + k}});
                const std::string piece = testkit::fillerBytes(
                    1000 + (k * 7919) % 200000, static_cast<std::uint32_t>(seed * 1000 + k));
                writer.commit(piece, StreamIndexV2::sha256(piece));
                // And a batch, so the kill can land between its writes, its
                // flush and its renames.
                std::vector<std::string> batch, digests;
                for (int j = 0; j < 3; ++j) {
                    batch.push_back(testkit::fillerBytes(
                        500 + (k * 104729 + j * 7) % 150000,
                        static_cast<std::uint32_t>(seed * 7000 + k * 3 + j + 1)));
                    digests.push_back(StreamIndexV2::sha256(batch.back()));
                }
                std::vector<StreamStore::PieceBytes> pieces;
                for (int j = 0; j < 3; ++j) pieces.push_back({digests[j], batch[j]});
                if (writer.commitBatch(pieces) != std::vector<bool>(3, true)) _exit(4);
                const ForgedBuild& b = builds[static_cast<std::size_t>(k % 3)];
                // Replace an installed build now and then, so the kill can
                // land inside a replacement too.
                if (k % 4 == 3)
                    fs::remove(writer.root() / "builds" / b.options.mode / b.options.id /
                               b.entry().release / "index.json");
                writer.install(b.entry(), b.files(), catalogues[0], signer.publicKey(), false);
                if (::write(reportFd, &k, sizeof k) != static_cast<ssize_t>(sizeof k)) _exit(3);
            }
        } catch (...) {
            _exit(2);
        }
    }

    void checkWhole() {
        if (auto index = store.storedIndexText()) {
            EXPECT_TRUE(*index == catalogues[0] || *index == catalogues[1])
                << "catalogue copy torn";
        }
        if (fs::exists(store.root() / "wanted.json")) {
            auto wanted = store.readWanted();
            EXPECT_EQ(wanted.modes, (std::set<std::string>{"focus", "rain"})) << "wanted file torn";
            EXPECT_EQ(wanted.played.size(), 1u);
        }
        std::error_code error;
        for (const auto& item : fs::directory_iterator(store.piecesDir(), error)) {
            const std::string name = item.path().filename();
            ASSERT_EQ(name.size(), 69u) << name;
            EXPECT_EQ(StreamIndexV2::sha256(readFile(item.path())), name.substr(0, 64))
                << "a cached piece does not hold what its name promises";
        }
        std::size_t folders = 0;
        for (const auto& mode : StreamStore::children(store.root() / "builds")) {
            for (const auto& id : StreamStore::children(mode)) {
                folders += StreamStore::children(id).size();
            }
        }
        // Only a missing catalogue copy may fail the scan: this writer
        // removes it on purpose before reinstalling.
        std::size_t withoutCopy = 0;
        for (const auto& b : builds) {
            const fs::path folder = releaseFolder(b);
            if (fs::exists(folder) && !fs::exists(folder / "index.json")) {
                ++withoutCopy;
                EXPECT_TRUE(StreamStore::readBuild(folder, b.entry(), false))
                    << "a placed build is torn";
            }
        }
        EXPECT_EQ(store.installedBuilds(signer.publicKey(), false).size(), folders - withoutCopy);
        store.clearWorkingFolders();
    }
};

int readReport(int fd) {
    int value = -1;
    std::size_t got = 0;
    while (got < sizeof value) {
        ssize_t n = ::read(fd, reinterpret_cast<char*>(&value) + got, sizeof value - got);
        if (n <= 0) return -1;
        got += static_cast<std::size_t>(n);
    }
    return value;
}

TEST_F(StoreCrashTest, KilledWritersLeaveWholeFiles) {
    std::mt19937 random(20261214);
    const auto budget = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    int rounds = 0;
    for (; rounds < 40 && std::chrono::steady_clock::now() < budget; ++rounds) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            writeForever(fds[1], rounds);
        }
        ::close(fds[1]);
        ASSERT_GE(readReport(fds[0]), 0) << "the writer stopped on its own";
        // Let it run on for a random while so the kill lands anywhere.
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::microseconds(random() % 60000);
        while (std::chrono::steady_clock::now() < until) {
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(fds[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed with " << WEXITSTATUS(status);
        checkWhole();
        if (HasFailure()) break;
    }
    EXPECT_GE(rounds, 5);
}

}  // namespace
}  // namespace tovren

// A writer killed at any moment leaves the workspace file as the old or the
// new whole document, never a mix or an empty file.
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "workspace/tests/StoreFixture.h"

namespace tovren::storetest {
namespace {

namespace fs = std::filesystem;

// Runs in the forked child: adds tasks one after another and reports each
// written revision on the pipe until it is killed.
[[noreturn]] void writeForever(const fs::path& root, int reportFd, int round) {
    try {
        LocalWorkspaceStore writer(root);
        for (int k = 0;; ++k) {
            Json task = TaskOperations(writer).create(
                "local",
                Json{{"id", "r" + std::to_string(round) + "-" + std::to_string(k)},
                     {"title", "Crash " + std::to_string(k)},
                     {"notes", std::string(static_cast<std::size_t>(200 + (k * 37) % 900), 'n')}});
            std::int64_t rev = writer.workspace("local")["rev"];
            if (::write(reportFd, &rev, sizeof rev) != static_cast<ssize_t>(sizeof rev)) {
                _exit(3);
            }
            (void)task;
        }
    } catch (...) {
        _exit(2);
    }
}

// Blocks until `count` revisions have arrived; answers the last, or -1 when
// the child ended first.
std::int64_t readReports(int fd, int count) {
    std::int64_t rev = -1;
    for (int i = 0; i < count; ++i) {
        std::int64_t value = 0;
        std::size_t got = 0;
        while (got < sizeof value) {
            ssize_t n = ::read(fd, reinterpret_cast<char*>(&value) + got, sizeof value - got);
            if (n <= 0) {
                return -1;
            }
            got += static_cast<std::size_t>(n);
        }
        rev = value;
    }
    return rev;
}

TEST(CrashSafety, KilledWritersLeaveAWholeDocument) {
    TempFolder folder;
    {
        LocalWorkspaceStore seed(folder.path());
        TaskOperations(seed).create("local", Json{{"id", "seed"}, {"title", "Seed"}});
    }
    std::mt19937 random(20240229);
    const auto budget = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    std::int64_t confirmed = 1;
    int rounds = 0;
    // At least ten rounds however slow the machine; more while time allows.
    for (; rounds < 60 && (rounds < 10 || std::chrono::steady_clock::now() < budget); ++rounds) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            writeForever(folder.path(), fds[1], rounds);
        }
        ::close(fds[1]);
        std::int64_t reported = readReports(fds[0], 1 + static_cast<int>(random() % 3));
        ASSERT_GT(reported, 0) << "the writer stopped on its own";
        // Spin a random while so the kill lands anywhere in the next write.
        volatile std::uint64_t spin = 0;
        for (std::uint64_t i = 0, n = random() % 400000; i < n; ++i) {
            spin = spin + i;
        }
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        ::close(fds[0]);

        // The file is one whole document: it parses, and every write added
        // exactly one task and one revision.
        auto document = json::parseObject(readText(folder.path() / "local.json"));
        ASSERT_TRUE(document) << "round " << rounds;
        const std::int64_t rev = document->at("rev");
        EXPECT_GE(rev, reported);
        EXPECT_GE(rev, confirmed);
        EXPECT_EQ(static_cast<std::int64_t>(document->at("tasks").size()), rev);
        confirmed = rev;
    }

    // The store reads it as it is: nothing was quarantined.
    LocalWorkspaceStore reader(folder.path());
    EXPECT_EQ(reader.workspace("local")["rev"], confirmed);
    for (const auto& entry : fs::directory_iterator(folder.path())) {
        EXPECT_EQ(entry.path().filename().string().find("quarantine"), std::string::npos);
    }
}

}  // namespace
}  // namespace tovren::storetest

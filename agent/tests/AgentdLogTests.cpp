/*
 * Appends lines to real files in a temporary folder at fixed times, so that stamps, kept content,
 * file mode and the quiet loss of unwritable lines can be compared exactly.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include "agent/AgentdLog.h"
#include "support/AtomicFile.h"
#include "testkit/TempFolder.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;

class AgentdLogTest : public ::testing::Test {
protected:
    testkit::TempFolder temp_{"tovren-agentd-log-"};
    // Must stay below temp_: members are initialized in declaration order, and this one reads its
    // path.
    const fs::path base_ = temp_.path();
};

TEST_F(AgentdLogTest, CreatesTheFolderAndAppendsStampedLines) {
    const auto file = base_ / "Library" / "Logs" / "Tovren" / "agentd.log";
    // 2026-03-01T08:05:09.123Z
    const auto at = SystemTime{} + std::chrono::milliseconds(1772352309123LL);
    // With an empty umask the mode on disk is the one asked for at creation; under a 022 mask a
    // request for 0666 would also end up as 0644. The mask is process-wide, so it is restored
    // right after the file exists.
    const auto old = umask(0);
    AgentdLog::append("agentd · exited · exit code 0 · not restarted", file, at);
    umask(old);
    AgentdLog::append("second", file, at + std::chrono::milliseconds(1));

    EXPECT_EQ(readWholeFile(file).bytes,
              "2026-03-01T08:05:09.123Z agentd · exited · exit code 0 · not restarted\n"
              "2026-03-01T08:05:09.124Z second\n");
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(AgentdLogTest, NeverTruncatesAndNeverThrows) {
    const auto file = base_ / "agentd.log";
    atomicReplace(file, "earlier line\n");
    AgentdLog::append("later", file, SystemTime{});
    EXPECT_EQ(readWholeFile(file).bytes, "earlier line\n1970-01-01T00:00:00.000Z later\n");

    // A file that cannot be opened loses the line quietly.
    fs::create_directory(base_ / "a-folder.log");
    EXPECT_NO_THROW(AgentdLog::append("lost", base_ / "a-folder.log", SystemTime{}));
    // A regular file stands where a parent folder is needed, so the folder cannot be created.
    atomicReplace(base_ / "plain", "x");
    EXPECT_NO_THROW(
        AgentdLog::append("lost", base_ / "plain" / "inside" / "agentd.log", SystemTime{}));
}

}  // namespace
}  // namespace tovren

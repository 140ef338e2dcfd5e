/*
 * Exercises atomic replacement, synced writing and whole-file reading on real files. Each test
 * gets a fresh temporary folder from the fixture, acts on paths inside it, then reads the files
 * back and, where leftovers matter, lists the folder to show that no temporary file remains. One
 * test also swaps the process-wide folder flush function and log sink, and has to put both back.
 */
#include "support/AtomicFile.h"
#include "support/Log.h"
#include "testkit/TempFolder.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace tovren {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
protected:
    std::vector<std::string> entries() const {
        // Directory iteration has no fixed order, so a test that expects more than one name sorts
        // the result first.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    testkit::TempFolder temp_{"tovren-atomic-"};
    // Members are initialised in the order they are declared, so this must stay below temp_.
    const fs::path folder_ = temp_.path();
};

TEST_F(AtomicFileTest, ReplaceCreatesThenReplacesWithoutLeftovers) {
    const fs::path file = folder_ / "doc.json";
    atomicReplace(file, "first");
    FileRead read = readWholeFile(file);
    ASSERT_EQ(read.status, FileRead::Status::ok);
    EXPECT_EQ(read.bytes, "first");

    // The sizes go from 5 bytes to 200,000 and then to none, so old bytes surviving a shorter
    // replacement would show.
    const std::string bigger(200'000, 'x');
    atomicReplace(file, bigger);
    read = readWholeFile(file);
    ASSERT_EQ(read.status, FileRead::Status::ok);
    EXPECT_EQ(read.bytes, bigger);

    atomicReplace(file, "");
    read = readWholeFile(file);
    ASSERT_EQ(read.status, FileRead::Status::ok);
    EXPECT_EQ(read.bytes, "");

    EXPECT_EQ(entries(), std::vector<std::string>{"doc.json"});
}

TEST_F(AtomicFileTest, ReplaceAppliesModeThroughUmask) {
    const fs::path file = folder_ / "secret";
    // The umask belongs to the whole process. It is restored before the first ASSERT, which could
    // leave the test early. With 022, 0666 becomes 0644 and 0600 is unaffected.
    const mode_t previous = ::umask(022);
    atomicReplace(file, "x", fs::perms(0600));
    atomicReplace(folder_ / "shared", "x", fs::perms(0666));
    ::umask(previous);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // st_mode also carries the file type; the mask leaves just the permission bits.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((folder_ / "shared").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(AtomicFileTest, ReplaceFailuresThrowAndLeaveNoTemporary) {
    struct Case {
        fs::path target;
        int expectedErrno;
    };
    fs::create_directory(folder_ / "dir");
    // Gives "dir" some content, so the count at the end can show that the failed replacement left
    // the folder as it was.
    fs::create_directory(folder_ / "dir" / "inside");
    { std::ofstream(folder_ / "plain") << "p"; }
    const Case cases[] = {
        {folder_ / "no-such-folder" / "doc.json", ENOENT},
        {folder_ / "plain" / "doc.json", ENOTDIR},
        {folder_ / "dir", EISDIR},  // rename cannot put a file over a folder
    };
    for (const auto& c : cases) {
        // A plain try block is used because the error code needs checking, not just the
        // exception's type.
        try {
            atomicReplace(c.target, "content");
            ADD_FAILURE() << "no exception for " << c.target;
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), c.expectedErrno) << c.target << ": " << error.what();
        }
    }
    auto names = entries();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"dir", "plain"}));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_ / "dir"), fs::directory_iterator{}), 1);
}

TEST_F(AtomicFileTest, SyncedWriteTruncatesAndThrowsOnAMissingFolder) {
    const fs::path file = folder_ / "plain";
    writeFileSynced(file, "a longer first content");
    // The second text is shorter on purpose: without truncation the file would read "shortger
    // first content".
    writeFileSynced(file, "short");
    EXPECT_EQ(readWholeFile(file).bytes, "short");
    EXPECT_THROW(writeFileSynced(folder_ / "absent" / "plain", "x"), std::system_error);
    EXPECT_THROW(syncFolder(folder_ / "absent"), std::system_error);
    EXPECT_NO_THROW(syncFolder(folder_));
}

// Once the rename has put the new content in place, a folder that cannot
// be flushed must not turn the finished write into a reported failure (a
// caller would retry and apply its change twice).
TEST_F(AtomicFileTest, FolderFlushFailureAfterTheRenameIsLoggedNotThrown) {
    std::vector<std::string> lines;
    // The sink holds a reference to `lines`, so it must be removed before the test returns and
    // `lines` is destroyed.
    setLogSink([&](std::string_view line) { lines.emplace_back(line); });
    const auto realSync = atomic_file_detail::folderSync;
    atomic_file_detail::folderSync = [](int) {
        errno = EIO;
        return -1;
    };
    const fs::path doc = folder_ / "doc.json";
    EXPECT_NO_THROW(atomicReplace(doc, "new content"));
    // Both hooks are reset before the checks, since the ASSERT below may return early and would
    // leave them in place for later tests.
    atomic_file_detail::folderSync = realSync;
    setLogSink({});

    EXPECT_EQ(readWholeFile(doc).bytes, "new content");
    EXPECT_EQ(entries(), std::vector<std::string>{"doc.json"});
    // An ASSERT, because the next line indexes lines[0] and must not run when nothing was logged.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("cannot flush folder"), std::string::npos) << lines[0];
}

TEST_F(AtomicFileTest, ReadTellsMissingFromFailed) {
    { std::ofstream(folder_ / "plain") << "p"; }
    fs::create_directory(folder_ / "dir");
    struct Case {
        fs::path path;
        FileRead::Status status;
        int expectedErrno;
    };
    // A missing parent folder counts as missing, just like a missing file. A path that runs
    // through a plain file is a failure instead, although nothing exists there either.
    const Case cases[] = {
        {folder_ / "absent", FileRead::Status::missing, ENOENT},
        {folder_ / "absent-folder" / "doc", FileRead::Status::missing, ENOENT},
        {folder_ / "dir", FileRead::Status::failed, EISDIR},
        {folder_ / "plain" / "child", FileRead::Status::failed, ENOTDIR},
    };
    for (const auto& c : cases) {
        FileRead read = readWholeFile(c.path);
        EXPECT_EQ(read.status, c.status) << c.path;
        EXPECT_EQ(read.error.value(), c.expectedErrno) << c.path;
        EXPECT_TRUE(read.bytes.empty()) << c.path;
    }
}

}  // namespace
}  // namespace tovren

#include "calendar/engine/CalendarFileStore.h"

#include <fstream>
#include <system_error>

#include <gtest/gtest.h>

#include "calendar/engine/CalendarFile.h"
#include "support/AtomicFile.h"
#include "support/Clock.h"
#include "testkit/TempFolder.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;

class CalendarFileStoreTest : public ::testing::Test {
protected:
    static std::string contents(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    static void write(const fs::path& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(root))
            out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    testkit::TempFolder temp{"tovren-calendar-store-"};
    const fs::path root = temp.path();
    FakeClock clock{SystemTime{} + std::chrono::milliseconds(1'734'069'600'900)};
};

TEST_F(CalendarFileStoreTest, LoadTellsNoFileFromAnEmptyOne) {
    DiskCalendarFileStore store(root / "calendar.json", &clock);
    EXPECT_EQ(store.load(), std::nullopt);
    // A missing folder is "no such file" too.
    EXPECT_EQ(DiskCalendarFileStore(root / "absent" / "calendar.json", &clock).load(),
              std::nullopt);
    write(root / "calendar.json", "");
    EXPECT_EQ(store.load(), std::string());
    write(root / "calendar.json", "{\"schema\":1}");
    EXPECT_EQ(store.load(), "{\"schema\":1}");
    EXPECT_EQ(store.path(), root / "calendar.json");
}

TEST_F(CalendarFileStoreTest, SaveCreatesTheFoldersAndReplacesTheWholeFile) {
    fs::path path = root / "a" / "b" / "calendar.json";
    DiskCalendarFileStore store(path, &clock);
    store.save(std::string(10000, 'x'));
    EXPECT_EQ(contents(path), std::string(10000, 'x'));
    store.save("short");
    EXPECT_EQ(contents(path), "short");
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()),
              1);
}

TEST_F(CalendarFileStoreTest, SaveUnderARegularFileThrowsAndWritesNothing) {
    write(root / "blocker", "not a folder");
    DiskCalendarFileStore store(root / "blocker" / "calendar.json", &clock);
    EXPECT_THROW(store.save("doc"), std::system_error);
    EXPECT_EQ(contents(root / "blocker"), "not a folder");
}

TEST_F(CalendarFileStoreTest, BackupLiesBesideTheFileUnderWholeUnixSeconds) {
    fs::path path = root / "calendar.json";
    write(path, "current");
    DiskCalendarFileStore store(path, &clock);
    store.backupUnknown("first");
    store.backupUnknown("second");  // the same second: the same name, replaced
    EXPECT_EQ(names(),
              (std::vector<std::string>{"calendar.json", "calendar.json.unknown-1734069600.bak"}));
    EXPECT_EQ(contents(root / "calendar.json.unknown-1734069600.bak"), "second");
    EXPECT_EQ(contents(path), "current");
}

// A calendar.json that exists but cannot be read must not be taken for a
// missing one: the engine would save a fresh document over the user's state.
TEST_F(CalendarFileStoreTest, AnUnreadableDocumentIsMovedAsideBeforeAFreshOneIsSaved) {
    fs::path path = root / "calendar.json";
    // A folder in the file's place cannot be read as a file, even by root.
    fs::create_directories(path);
    write(path / "keep.txt", "user data");

    DiskCalendarFileStore store(path, &clock);
    EXPECT_EQ(store.load(), std::nullopt);
    fs::path aside = root / "calendar.json.unreadable-1734069600.bak";
    EXPECT_EQ(contents(aside / "keep.txt"), "user data");
    EXPECT_FALSE(fs::exists(path));

    // The fresh document the engine then saves lands in the free place.
    store.save(CalendarFile("HW").encode());
    EXPECT_TRUE(fs::is_regular_file(path));
    EXPECT_EQ(contents(aside / "keep.txt"), "user data");

    // A second unreadable document in the same second keeps the first aside.
    fs::remove(path);
    fs::create_directories(path);
    EXPECT_EQ(store.load(), std::nullopt);
    EXPECT_TRUE(fs::exists(aside / "keep.txt"));
    EXPECT_TRUE(fs::is_directory(root / "calendar.json.unreadable-1734069600.bak.1"));
}

TEST_F(CalendarFileStoreTest, AnUnreadableDocumentThatCannotBeMovedFailsTheLoad) {
    // Through a regular file the path gives ENOTDIR: not "no such file", and
    // nothing can be moved.
    write(root / "plain", "not a folder");
    DiskCalendarFileStore store(root / "plain" / "calendar.json", &clock);
    EXPECT_THROW(store.load(), CalendarFileStoreError);
    EXPECT_EQ(contents(root / "plain"), "not a folder");
}

}  // namespace
}  // namespace tovren

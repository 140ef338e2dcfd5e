/*
 * Runs the file store against real folders under a temporary one, and checks the result mostly by
 * reading the disk directly instead of asking the store. Each test starts from a path that does
 * not exist yet, so a test that needs leftovers or an obstacle makes the folder itself first.
 * Together they hold the store to this: a missing document is absent, an unreadable one throws, a
 * failed save leaves the old document, and a second backup under one name changes nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "blocker/core/FileBlockerStore.h"
#include "testkit/TempFolder.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;

class FileBlockerStoreTest : public ::testing::Test {
protected:
    testkit::TempFolder temp{"blocker-store-"};
    // Not there yet: the store makes its folders.
    fs::path root = temp / "store";
    // Built from root, which is built from temp: members initialise in declaration order, so these
    // three must stay in this order.
    fs::path folder = root / "a" / "b";

    static std::string contents(const fs::path& path) {
        std::ifstream file(path, std::ios::binary);
        std::ostringstream out;
        out << file.rdbuf();
        return out.str();
    }
    static void write(const fs::path& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> result;
        for (const auto& entry : fs::directory_iterator(folder))
            result.push_back(entry.path().filename());
        // Directory iteration has no defined order, so the names are sorted before they are
        // compared with a fixed list.
        std::sort(result.begin(), result.end());
        return result;
    }
};

TEST_F(FileBlockerStoreTest, LoadWithoutFolderIsAbsentAndCreatesNothing) {
    FileBlockerStore store(folder);
    EXPECT_EQ(store.load(), std::nullopt);
    // Looks at root, two levels above folder, so that creating even a parent would fail the test.
    EXPECT_FALSE(fs::exists(root));
}

TEST_F(FileBlockerStoreTest, SaveCreatesFolderAndReplacesTheDocument) {
    FileBlockerStore store(folder);
    store.save("{\"schema\":2}");
    EXPECT_EQ(store.load(), "{\"schema\":2}");
    store.save("second");
    EXPECT_EQ(contents(folder / "blocker.json"), "second");
    EXPECT_EQ(names(), std::vector<std::string>{"blocker.json"});
}

TEST_F(FileBlockerStoreTest, SaveClearsLeftoverTemporaryFiles) {
    fs::create_directories(folder);
    write(folder / ".blocker.json.1234.tmp", "old");
    write(folder / ".blocker.json.tmp", "old");
    // Differs from the swept names by its missing dot, so a clean-up that went by the .tmp ending
    // alone would fail here.
    write(folder / "blocker.json.5678.tmp", "no leading dot");
    FileBlockerStore store(folder);
    store.save("new");
    EXPECT_EQ(names(), (std::vector<std::string>{"blocker.json", "blocker.json.5678.tmp"}));
}

TEST_F(FileBlockerStoreTest, FailingHookKeepsTheOldDocument) {
    FileBlockerStore store(folder);
    store.save("old");
    fs::path seenTemporary;
    // The hook runs when the temporary file exists but has not yet taken the document's name.
    // Throwing here shows that the save passes the error on, removes its temporary file and leaves
    // the old bytes alone.
    store.beforeRename = [&] {
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().extension() == ".tmp") seenTemporary = entry.path();
        }
        throw std::runtime_error("stop");
    };
    EXPECT_THROW(store.save("new"), std::runtime_error);
    EXPECT_FALSE(seenTemporary.empty());
    EXPECT_EQ(contents(folder / "blocker.json"), "old");
    EXPECT_EQ(names(), std::vector<std::string>{"blocker.json"});
}

TEST_F(FileBlockerStoreTest, BackupIsWrittenOnce) {
    FileBlockerStore store(folder);
    store.backup("first", "blocker.schema1.json");
    store.backup("second", "blocker.schema1.json");
    EXPECT_EQ(contents(folder / "blocker.schema1.json"), "first");
    EXPECT_THROW(store.backup("x", "../escape.json"), std::system_error);
    EXPECT_FALSE(fs::exists(folder.parent_path() / "escape.json"));
}

TEST_F(FileBlockerStoreTest, UnreadableDocumentIsNotAbsent) {
    // A folder where the document should be cannot be read, yet exists.
    fs::create_directories(folder / "blocker.json");
    FileBlockerStore store(folder);
    // The exception lets a caller tell a document it cannot read from one that was never saved.
    EXPECT_THROW(store.load(), std::system_error);
}

}  // namespace
}  // namespace tovren

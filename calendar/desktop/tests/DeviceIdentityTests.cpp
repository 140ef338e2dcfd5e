/*
 * Checks the sources of a device's identity in order: a usable machine id, then a value kept in
 * the data folder, then one marked unavailable. Inputs live below a temporary root made afresh for
 * each test. Repeated calls with changed arguments show which input the result depends on.
 */
#include "calendar/desktop/DeviceIdentity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tovren {
namespace {

namespace fs = std::filesystem;

class DeviceIdentityTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ =
            fs::temp_directory_path() /
            ("tovren-device-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Leftovers of an interrupted run could otherwise be read as a kept identity.
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }
    // The unnamed stream closes at the end of its statement, so the text is on disk before the
    // path is returned.
    fs::path write(const std::string& name, const std::string& text) {
        std::ofstream(root_ / name) << text;
        return root_ / name;
    }
    fs::path root_;
};

TEST_F(DeviceIdentityTest, MachineIdGivesAStableKeyedHashNeverTheRawId) {
    const std::string raw = "0123456789abcdef0123456789abcdef";
    const auto file = write("machine-id", raw + "\n");
    const std::string id = deviceIdentity(file, root_ / "data");
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id.find("0123456789"), std::string::npos);
    // A different data folder gives the same result, so the machine file alone decides it.
    EXPECT_EQ(id, deviceIdentity(file, root_ / "other"));
    // Another machine, another identity; nothing is kept on disk.
    EXPECT_NE(id, deviceIdentity(write("machine-id2", "f123456789abcdef0123456789abcdef"),
                                 root_ / "data"));
    EXPECT_FALSE(fs::exists(root_ / "data"));
}

TEST_F(DeviceIdentityTest, UnusableMachineIdFallsBackToOneKeptIdentity) {
    for (const std::string machine : {"", "not-a-machine-id", "00000000000000000000000000000000"}) {
        SCOPED_TRACE(machine);
        // The three texts differ in length, so no case finds the identity kept by another.
        const auto folder = root_ / ("data-" + std::to_string(machine.size()));
        const auto file = write("machine-id", machine);
        const std::string first = deviceIdentity(file, folder);
        EXPECT_EQ(first.size(), 36u);
        EXPECT_EQ(first, deviceIdentity(file, folder));
        // A missing file must lead to the same kept value as an unusable one.
        EXPECT_EQ(first, deviceIdentity(root_ / "missing", folder));
    }
}

TEST_F(DeviceIdentityTest, DamagedKeptIdentityIsReplacedOnce) {
    fs::create_directories(root_ / "data");
    write("data/device-id", "garbage");
    const std::string first = deviceIdentity(root_ / "missing", root_ / "data");
    EXPECT_NE(first, "garbage");
    // Equality here shows that the replacement was stored, not made anew on each call.
    EXPECT_EQ(first, deviceIdentity(root_ / "missing", root_ / "data"));
}

TEST_F(DeviceIdentityTest, FolderThatCannotBeWrittenGivesASessionIdentity) {
    // A plain file where the folder should be: no one can create it.
    const auto blocked = write("blocked", "x");
    const std::string id = deviceIdentity(root_ / "missing", blocked / "data");
    // A backward search from position 0 can match only at the start, which makes this a prefix
    // check.
    EXPECT_EQ(id.rfind("unavailable-", 0), 0u);
}

}  // namespace
}  // namespace tovren

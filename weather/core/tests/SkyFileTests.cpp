// The weather document on disk: exact bytes, the reset of a damaged document
// into a backup, the mode of the files and the folder choice.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "weather/core/SkyFile.h"
#include "weather/core/SkyJson.h"
#include "weather/core/SkyStore.h"
#include "support/AtomicFile.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;

// Keys are sorted, there is no white space and unset optional fields are left out. Tests use these
// bytes both as the encoding of a default SkyFile and as the document a reset writes.
constexpr const char* kFresh = R"({"calls":[],"placeGen":0,"rev":0,"schema":1})";

class SkyFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep tests that run in parallel out of each other's
        // folders.
        root_ = fs::temp_directory_path() /
                ("sky-file-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        // Only named here, not created, so that a test can start without the folder; put() creates
        // it when needed.
        dir_ = root_ / "nested" / "sky";
    }
    void TearDown() override { fs::remove_all(root_); }

    void put(const std::string& bytes) {
        fs::create_directories(dir_);
        // The temporary stream is closed at the end of this statement, so the bytes are in the
        // file before a store opens it.
        std::ofstream(dir_ / "sky.json", std::ios::binary) << bytes;
    }
    static std::string contents(const fs::path& file) {
        FileRead read = readWholeFile(file);
        // An empty file gives "", which keeps it distinct from one that could not be read.
        return read.status == FileRead::Status::ok ? read.bytes : "(missing)";
    }
    static unsigned mode(const fs::path& file) {
        // Zeroed first, so that if stat fails the mode reads as 0 and cannot match an expected
        // 0600.
        struct stat info {};
        ::stat(file.c_str(), &info);
        return info.st_mode & 0777;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(dir_))
            out.push_back(entry.path().filename());
        // Directory iteration has no defined order, so the names are sorted before they are
        // compared.
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path root_;
    fs::path dir_;
};

TEST_F(SkyFileTest, FreshDocumentBytes) { EXPECT_EQ(SkyFileCodec::encode(SkyFile()), kFresh); }

TEST_F(SkyFileTest, FullDocumentIsCompactSortedWithEscapedSolidus) {
    // Every optional field is set, so a key that is lost, renamed or out of order shows up in the
    // comparison.
    SkyFile file;
    file.rev = 2;
    file.placeGen = 1;
    file.place = SkyPlace{"Paris",
                          "Île-de-France, FR",
                          48.86,
                          2.35,
                          "Europe/Paris",
                          SkyPlaceSource::typed,
                          "2026-03-01T00:00:00.000Z",
                          "Europe/Paris"};
    file.travelAnsweredFor = "Europe/Paris";
    file.retryAfter = SkyRetryAfter{1, "2026-03-01T01:00:00.000Z"};
    file.attribution = SkyStoredAttribution{
        SkyAttribution::service("Open-Meteo", "data:image/png;base64,AA==",
                                "data:image/png;base64,AQ==", "https://open-meteo.com/en/terms"),
        "2026-03-01T00:00:00.000Z"};
    file.calls = {"2026-03-01T00:00:00.000Z"};
    const std::string bytes = SkyFileCodec::encode(file);
    EXPECT_EQ(
        bytes,
        R"({"attribution":{"fetchedAt":"2026-03-01T00:00:00.000Z","kind":"weatherkit",)"
        R"("legalURL":"https:\/\/open-meteo.com\/en\/terms","markDark":"data:image\/png;base64,AQ==",)"
        R"("markLight":"data:image\/png;base64,AA==","serviceName":"Open-Meteo"},)"
        R"("calls":["2026-03-01T00:00:00.000Z"],"place":{"lat":48.86,"lon":2.35,"name":"Paris",)"
        R"("region":"Île-de-France, FR","setAt":"2026-03-01T00:00:00.000Z",)"
        R"("setInTimeZone":"Europe\/Paris","source":"typed","timeZone":"Europe\/Paris"},)"
        R"("placeGen":1,"retryAfter":{"at":"2026-03-01T01:00:00.000Z","placeGen":1},)"
        R"("rev":2,"schema":1,"travelAnsweredFor":"Europe\/Paris"})");
    // Written directly rather than through the store, so that loading is checked against exactly
    // these bytes.
    put(bytes);
    FileSkyStore store(dir_);
    EXPECT_EQ(SkyFileCodec::load(store), file);
}

TEST_F(SkyFileTest, DamagedDocumentsAreKeptAsBackupAndReset) {
    // Each document fails for its own reason: no JSON at all, null, an array, no schema, an
    // unsupported schema number, no calls, an incomplete place, and a schema given as text.
    const std::string cases[] = {
        "",
        "null",
        "[]",
        R"({"rev":0,"placeGen":0,"calls":[]})",
        R"({"schema":2,"rev":0,"placeGen":0,"calls":[]})",
        R"({"schema":1,"rev":0,"placeGen":0})",
        R"({"schema":1,"rev":0,"placeGen":0,"calls":[],"place":{"name":"x"}})",
        R"({"schema":"1","rev":0,"placeGen":0,"calls":[]})",
    };
    for (const std::string& bad : cases) {
        // The folder is reused, so from the second pass on a backup already exists and has to be
        // replaced.
        put(bad);
        FileSkyStore store(dir_);
        EXPECT_EQ(SkyFileCodec::load(store), SkyFile()) << bad;
        EXPECT_EQ(contents(dir_ / "sky.json.bak"), bad);
        // The reset is written to disk during the load, not left for the next save.
        EXPECT_EQ(contents(dir_ / "sky.json"), kFresh) << bad;
        // put() creates the file with default permissions, so the backup's owner-only mode has to
        // come from the store.
        EXPECT_EQ(mode(dir_ / "sky.json.bak"), 0600u);
    }
    // Only the last bad document survives as the backup.
    EXPECT_EQ(contents(dir_ / "sky.json.bak"), cases[std::size(cases) - 1]);
}

TEST_F(SkyFileTest, MinimalAndUnknownKeysLoad) {
    // An unknown key does not count as damage, so no backup is made, but it is not carried along
    // either: the save below writes the document without "future".
    put(R"({"schema":1,"rev":4,"placeGen":2,"calls":[],"future":true})");
    FileSkyStore store(dir_);
    const SkyFile file = SkyFileCodec::load(store);
    EXPECT_EQ(file.rev, 4);
    EXPECT_FALSE(file.place);
    EXPECT_FALSE(fs::exists(dir_ / "sky.json.bak"));
    store.save(SkyFileCodec::encode(file));
    EXPECT_EQ(contents(dir_ / "sky.json"), R"({"calls":[],"placeGen":2,"rev":4,"schema":1})");
}

TEST_F(SkyFileTest, MissingFolderWritesNothingUntilTheFirstSave) {
    FileSkyStore store(dir_);
    EXPECT_EQ(SkyFileCodec::load(store), SkyFile());
    // Even the outermost folder is still absent, so loading alone leaves no trace on disk. The
    // save that follows has to create all the nested folders.
    EXPECT_FALSE(fs::exists(root_));
    store.save(kFresh);
    EXPECT_EQ(contents(dir_ / "sky.json"), kFresh);
}

TEST_F(SkyFileTest, SaveSetsOwnerOnlyModeAndLeavesNoTemporaryFile) {
    put("{}");
    // Starts with a wider mode, so the check below fails if save merely keeps the permissions of
    // the file it replaces.
    fs::permissions(dir_ / "sky.json", fs::perms(0644));
    FileSkyStore store(dir_);
    store.save(kFresh);
    EXPECT_EQ(mode(dir_ / "sky.json"), 0600u);
    // A leftover temporary file would appear as a second name.
    EXPECT_EQ(names(), std::vector<std::string>{"sky.json"});
}

TEST_F(SkyFileTest, FailedRenameLeavesTheTargetAndNoTemporaryFile) {
    // A folder in the file's place cannot be replaced by a rename.
    fs::create_directories(dir_ / "sky.json" / "inside");
    FileSkyStore store(dir_);
    // The failure must reach the caller; the checks after it show that the old entry is intact and
    // the temporary file was removed even though save threw.
    EXPECT_ANY_THROW(store.save(kFresh));
    EXPECT_TRUE(fs::is_directory(dir_ / "sky.json" / "inside"));
    EXPECT_EQ(names(), std::vector<std::string>{"sky.json"});
}

TEST(SkyPaths, FolderFromTheDataFolderSetting) {
    EXPECT_EQ(SkyPaths::directory(fs::path("/tmp/x")), fs::path("/tmp/x/sky"));
    // An empty path counts as no setting, so both give the default folder. A given folder instead
    // gets "sky" appended.
    EXPECT_EQ(SkyPaths::directory(fs::path()), SkyPaths::directory(std::nullopt));
    EXPECT_EQ(SkyPaths::directory(std::nullopt).filename(), "Tovren");
}

}  // namespace
}  // namespace tovren

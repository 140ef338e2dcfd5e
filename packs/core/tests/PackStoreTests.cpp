// The archive-era store: installed builds, the choice of one per mode, the
// clean-up of everything else and partial downloads.
#include "packs/core/catalogue/PackStore.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "packs/core/catalogue/PackArchive.h"
#include "packs/core/catalogue/StreamIndexV2.h"
#include "packs/testkit/PackForge.h"
#include "packs/core/tests/PackFiles.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using packtest::readFile;
using packtest::TempFolder;
using packtest::writeFile;

// Sets a file's modification time to the nanosecond.
void setModificationTime(const fs::path& path, std::chrono::system_clock::time_point at) {
    // Splits the time into whole seconds and a remainder: 1.5 s after the epoch gives tv_sec 1 and
    // tv_nsec 500,000,000. The time must not lie before the epoch, since the remainder would then
    // be negative and the call would fail.
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch());
    timespec times[2];
    times[0].tv_sec = 0;
    // The first slot is the access time; UTIME_OMIT leaves it as it is, and the seconds beside it
    // are ignored.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(since.count() / 1'000'000'000);
    times[1].tv_nsec = static_cast<long>(since.count() % 1'000'000'000);
    // A failed assertion returns from this helper only, so the calling test is marked as failed
    // but runs on. A symbolic link would be stamped itself, not its target.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

const std::string buildA(64, 'a');
const std::string buildB(64, 'b');

class PackStoreTest : public ::testing::Test {
protected:
    TempFolder temp;
    PackStore store{temp.path() / "packs"};
    // Fixed once per test, so ages given to whole() differ by exact hours. A larger age means an
    // older build, and even age 0 lies well in the past.
    const std::chrono::system_clock::time_point base = std::chrono::system_clock::now() - 1000h;

    // A whole build: a manifest listing one piece, the graph and the piece.
    fs::path whole(const std::string& mode, const std::string& id, const std::string& build,
                   int age = 0) {
        // Builds the folder directly on disk, without install(), so tests can also create names
        // and states that an install would not produce. The piece's "sha" is not the digest of
        // "abc", yet such a build counts as whole.
        const fs::path folder = store.root() / mode / id / build;
        writeFile(
            folder / "manifest.json",
            R"({"stems":[{"name":"pad","pieces":[{"file":"a.opus","bytes":3,"sha":"0123abcd"}]}]})");
        writeFile(folder / "phrase-graph.json", "{}");
        writeFile(folder / "a.opus", "abc");
        // Must come after the writes, because creating files in a folder updates the folder's own
        // modification time.
        setModificationTime(folder, base - std::chrono::hours(age));
        return folder;
    }

    // The tests using this entry derive paths from it or match it against builds on disk; none of
    // them downloads or unpacks what it describes.
    static PackEntry entry(const std::string& mode, const std::string& id,
                           const std::string& build) {
        return PackEntry{
            mode, id, 3, build, "https://packs.tovren.app/a.tar", 10, std::string(64, 'c')};
    }
};

TEST_F(PackStoreTest, NamesItsFiles) {
    const PackEntry e = entry("rain", "rain-one", buildA);
    // Partial and staging names carry the id and the first 12 characters of the build, while the
    // final folder uses all 64.
    EXPECT_EQ(store.partURL(e), store.root() / "_downloads" / "rain-one-aaaaaaaaaaaa.tar.part");
    EXPECT_EQ(store.partMetaURL(e),
              store.root() / "_downloads" / "rain-one-aaaaaaaaaaaa.tar.part.json");
    EXPECT_EQ(store.stagingURL(e), store.root() / "_staging" / "rain-one-aaaaaaaaaaaa");
    EXPECT_EQ(store.buildURL(e), store.root() / "rain" / "rain-one" / buildA);
}

TEST_F(PackStoreTest, InstalledListsBuildFoldersNewestFirst) {
    whole("rain", "rain-one", buildA, 5);
    whole("rain", "rain-one", buildB, 1);
    whole("focus", "focus-one", buildA, 3);
    // From here on come the folders that must be skipped: an upper-case mode, an id of 65
    // characters, a build of 63, a build with an upper-case digit, and a link to a real build
    // under a valid name.
    whole("Rain", "rain-one", buildA);
    whole("rain", std::string(65, 'r'), buildA);
    whole("rain", "rain-one", std::string(63, 'a'));
    whole("rain", "rain-one", "A" + std::string(63, 'a'));
    fs::create_directory_symlink(store.root() / "rain" / "rain-one" / buildA,
                                 store.root() / "rain" / "rain-one" / std::string(64, 'd'));
    const auto packs = store.installed();
    ASSERT_EQ(packs.size(), 3u);
    // Ages of 1, 3 and 5 hours give the order rain B, focus A, rain A: sorting runs across modes
    // and does not group them.
    EXPECT_EQ(packs[0], (InstalledPack{"rain", "rain-one", buildB,
                                       store.root() / "rain" / "rain-one" / buildB}));
    EXPECT_EQ(packs[1].mode, "focus");
    EXPECT_EQ(packs[2].build, buildA);
    EXPECT_EQ(packs[2].mode, "rain");
}

TEST_F(PackStoreTest, WholeNeedsManifestGraphAndEveryPieceAtItsSize) {
    const fs::path folder = whole("rain", "rain-one", buildA);
    EXPECT_TRUE(store.isWhole(folder));
    // Two bytes where the manifest says three.
    writeFile(folder / "a.opus", "ab");
    EXPECT_FALSE(store.isWhole(folder));
    writeFile(folder / "a.opus", "abc");
    fs::remove(folder / "phrase-graph.json");
    EXPECT_FALSE(store.isWhole(folder));
    writeFile(folder / "phrase-graph.json", "not even JSON");  // only its presence counts
    EXPECT_TRUE(store.isWhole(folder));
    // A manifest without stems lists no piece that could be missing, yet the build is not whole.
    // The next case is valid JSON of the wrong shape, which must give false and not an exception.
    writeFile(folder / "manifest.json", R"({"stems":[]})");
    EXPECT_FALSE(store.isWhole(folder));
    writeFile(folder / "manifest.json", "[]");
    EXPECT_FALSE(store.isWhole(folder));
    EXPECT_FALSE(store.isWhole(temp.path() / "absent"));
}

TEST_F(PackStoreTest, ActivateChoosesOneBuildPerMode) {
    struct Case {
        std::string name;
        std::vector<std::string> listed;  // builds the catalogue lists
        std::string active;
    };
    const Case cases[] = {
        {"both listed: the newer", {buildA, buildB}, buildB},
        {"neither listed: the newer", {}, buildB},
        {"only the older listed", {buildA}, buildA},
    };
    for (const auto& c : cases) {
        // activate() deletes the builds it does not choose, so each case needs both of them laid
        // out afresh.
        fs::remove_all(store.root());
        whole("rain", "rain-one", buildA, 10);  // older
        whole("rain", "rain-one", buildB, 1);   // newer
        std::vector<PackEntry> index;
        for (const auto& b : c.listed) index.push_back(entry("rain", "rain-one", b));
        // Being listed outranks being newer: with only A listed, the 10-hour-old A wins over the
        // 1-hour-old B. Age decides when both or neither are listed.
        auto active = store.activate(index, std::chrono::system_clock::now());
        ASSERT_EQ(active.size(), 1u) << c.name;
        EXPECT_EQ(active.at("rain").build, c.active) << c.name;
        // The build not chosen is deleted even when the catalogue lists it, as in the first case.
        EXPECT_EQ(store.installed().size(), 1u) << c.name;
        EXPECT_TRUE(fs::exists(store.root() / "rain" / "rain-one" / c.active)) << c.name;
    }
}

TEST_F(PackStoreTest, ActivateDeletesBrokenBuildsAndEmptyFolders) {
    // whole() returns the folder, so each build is made complete and then damaged in one way: rain
    // loses its graph, and focus gets a piece one byte short.
    fs::remove(whole("rain", "rain-one", buildA) / "phrase-graph.json");
    writeFile(whole("focus", "focus-one", buildA) / "a.opus", "ab");
    whole("waves", "waves-one", buildA);
    // An id folder holding only loose files has no build in it, so it goes although its mode
    // stays.
    writeFile(store.root() / "waves" / "stray-id" / "note.txt", "only files");
    writeFile(store.root() / "_staging" / "left" / "x", "x");
    // This is the partial name of the entry listed below, and the file is fresh, so it outlives
    // the clean-up while staging does not.
    writeFile(store.root() / "_downloads" / "waves-one-aaaaaaaaaaaa.tar.part", "x");

    auto active =
        store.activate({entry("waves", "waves-one", buildA)}, std::chrono::system_clock::now());
    EXPECT_EQ(active.size(), 1u);
    EXPECT_TRUE(active.contains("waves"));
    EXPECT_FALSE(fs::exists(store.root() / "rain"));
    EXPECT_FALSE(fs::exists(store.root() / "focus"));
    EXPECT_FALSE(fs::exists(store.root() / "waves" / "stray-id"));
    EXPECT_FALSE(fs::exists(store.root() / "_staging"));
    EXPECT_TRUE(fs::exists(store.root() / "_downloads"));
}

TEST_F(PackStoreTest, ActivateKeepsRecentPartialsOfListedEntries) {
    // Taken once and passed to activate(), so the ages below are exact and the limit can be tested
    // to the second.
    const auto now = std::chrono::system_clock::now();
    const PackEntry listed = entry("rain", "rain-one", buildA);
    const PackEntry future = entry("focus", "focus-one", buildA);
    const PackEntry old = entry("waves", "waves-one", buildA);
    const PackEntry gone = entry("night", "night-one", buildA);
    auto place = [&](const fs::path& path, std::chrono::system_clock::time_point at) {
        writeFile(path, "partial");
        setModificationTime(path, at);
    };
    // 1,209,600 seconds are 14 days. A partial of exactly that age stays, and one a second older
    // goes. A time in the future also stays, while an unlisted entry's partial goes however fresh
    // it is.
    place(store.partURL(listed), now - 1'209'600s);
    place(store.partMetaURL(listed), now - 1'209'600s);
    place(store.partURL(old), now - 1'209'601s);
    place(store.partURL(future), now + 3600s);
    place(store.partURL(gone), now);
    place(store.root() / "_downloads" / "unrelated.bin", now);

    // No build is installed here, so the call matters only for its clean-up of the downloads
    // folder.
    store.activate({listed, future, old}, now);
    std::set<std::string> left;
    for (const auto& item : fs::directory_iterator(store.root() / "_downloads")) {
        left.insert(item.path().filename());
    }
    EXPECT_EQ(left, (std::set<std::string>{store.partURL(listed).filename(),
                                           store.partMetaURL(listed).filename(),
                                           store.partURL(future).filename()}));
    // Relies on the clean-up above: the partials of gone and old no longer exist. The result keeps
    // the order of the argument.
    EXPECT_EQ(store.startedEntries({gone, listed, old, future}),
              (std::vector<PackEntry>{listed, future}));
    store.removePart(listed);
    EXPECT_FALSE(fs::exists(store.partURL(listed)));
    EXPECT_FALSE(fs::exists(store.partMetaURL(listed)));
}

TEST_F(PackStoreTest, InstallKeepsAWholeBuildAndReplacesABrokenOne) {
    testkit::ForgedBuild b = testkit::ForgedBuild::make(testkit::ForgeOptions{.segments = 2});
    const std::string archive = testkit::tarArchive(testkit::archiveMembers(b));
    const fs::path archivePath = temp.path() / "pack.tar";
    writeFile(archivePath, archive);
    // The entry is made from the archive's own bytes, so its size and digest match what install()
    // checks.
    auto e = PackIndex::entry(testkit::archiveEntryJson(b, archive), false);
    ASSERT_TRUE(e);

    InstalledPack pack = store.install(archivePath, *e);
    EXPECT_EQ(pack, (InstalledPack{"rain", "rain-one", e->build, store.buildURL(*e)}));
    EXPECT_TRUE(store.isWhole(pack.directory));
    EXPECT_FALSE(fs::exists(store.stagingURL(*e)));
    // The archive is left in place for the caller, and the installs below use it again.
    EXPECT_TRUE(fs::exists(archivePath));

    // A file no archive contains tells a folder left alone from one unpacked anew. It survives an
    // install over a whole build and vanishes when a broken one is replaced.
    writeFile(pack.directory / "marker", "kept");
    EXPECT_EQ(store.install(archivePath, *e), pack);
    EXPECT_TRUE(fs::exists(pack.directory / "marker"));

    fs::remove(pack.directory / "phrase-graph.json");
    EXPECT_EQ(store.install(archivePath, *e), pack);
    EXPECT_FALSE(fs::exists(pack.directory / "marker"));
    EXPECT_TRUE(store.isWhole(pack.directory));

    // A corrupt archive: the check throws before anything is touched; an
    // archive that unpacks badly leaves neither staging nor build folder.
    fs::remove_all(store.root());
    std::string corrupt = archive;
    // Flipping one bit keeps the size right, so comparing sizes would not notice it.
    corrupt[600] ^= 1;
    writeFile(archivePath, corrupt);
    EXPECT_THROW(store.install(archivePath, *e), PackArchiveError);
    auto bad = testkit::archiveMembers(b);
    bad.push_back(testkit::TarMember{"extra.opus", "x"});
    const std::string badArchive = testkit::tarArchive(bad);
    writeFile(archivePath, badArchive);
    // Size and digest are brought in line with the bad archive, so it passes the check and fails
    // only while unpacking. Id and build stay the same, so the paths of the first entry are still
    // the ones to look at.
    PackEntry badEntry = *e;
    badEntry.bytes = static_cast<std::int64_t>(badArchive.size());
    badEntry.sha256 = StreamIndexV2::sha256(badArchive);
    EXPECT_THROW(store.install(archivePath, badEntry), PackArchiveError);
    EXPECT_FALSE(fs::exists(store.stagingURL(*e)));
    EXPECT_FALSE(fs::exists(store.buildURL(*e)));
}

TEST_F(PackStoreTest, CatalogueFileWipeAndFreeBytes) {
    EXPECT_FALSE(store.storedIndex());
    // Wiping a root that does not exist yet counts as success.
    EXPECT_TRUE(store.wipe());
    EXPECT_GT(store.freeBytes(), 0);  // measured at the nearest existing parent
    // Creates the root when needed. The text comes back exactly as saved, including the line break
    // after its first line.
    store.saveIndex("ed25519:x\n{}");
    EXPECT_EQ(store.storedIndex(), "ed25519:x\n{}");
    EXPECT_TRUE(store.wipe());
    EXPECT_FALSE(fs::exists(store.root()));
}

}  // namespace
}  // namespace tovren

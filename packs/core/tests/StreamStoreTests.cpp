/*
 * Puts a store on a temporary folder through installs, scans, piece placement and removals, and
 * checks both the answers and what lies on disk afterwards. Builds are forged and signed,
 * installed through _staging and found again by a scan that deletes release folders failing its
 * checks. Pieces pass through _incoming into the cache, where a digest name once taken keeps its
 * file. Inodes tell an untouched file from a replaced one, and an empty working folder shows that
 * nothing was left behind.
 */
#include "packs/core/catalogue/StreamStore.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <nlohmann/json.hpp>
#include <thread>

#include "packs/core/catalogue/PackStore.h"
#include "packs/core/catalogue/StreamIndexV2.h"
#include "packs/core/tests/PackStoreFixture.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;
using packtest::readFile;
using packtest::PackStoreFixture;
using packtest::writeFile;
using testkit::ForgedBuild;
using testkit::ForgeOptions;

// Gives 0 when the path cannot be read. A file renamed over another brings its own inode, so an
// equal number before and after shows the old file was left alone, which equal content could not
// prove.
ino_t inodeOf(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// With the error code a missing folder yields an empty set instead of throwing, so an empty result
// means missing or empty. Only the first level is listed, hidden names included.
std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& item : fs::directory_iterator(folder, error)) {
        names.insert(item.path().filename());
    }
    return names;
}

using StreamStoreTest = PackStoreFixture;

TEST_F(StreamStoreTest, InstallPlacesAVerifiedBuildByOneRename) {
    // install wants a signed catalogue that lists this very entry. The same text is stored beside
    // the build as index.json, and later scans check the build against it.
    const std::string catalogue = catalogueOf({&rain});
    StreamBuild build =
        store.install(rain.entry(), rain.files(), catalogue, signer.publicKey(), false);
    const fs::path folder = releaseFolder(rain);
    EXPECT_EQ(build.directory, folder);
    EXPECT_EQ(build.entry, rain.entry());
    EXPECT_FALSE(build.bundled);
    EXPECT_EQ(build.delivery.files.size(), 6u);
    EXPECT_EQ(namesIn(folder), (std::set<std::string>{"manifest.json", "phrase-graph.json",
                                                      "delivery.json", "index.json"}));
    EXPECT_EQ(readFile(folder / "index.json"), catalogue);
    EXPECT_EQ(readFile(folder / "delivery.json"), rain.deliveryText());
    EXPECT_TRUE(namesIn(store.root() / "_staging").empty());

    // The scan reads the build back from disk and must arrive at the same value that install
    // returned.
    auto found = store.installedBuilds(signer.publicKey(), false);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], build);
}

TEST_F(StreamStoreTest, InstallFailuresLeaveNoStagingFolder) {
    auto files = rain.files();
    files.erase("delivery.json");
    try {
        store.install(rain.entry(), files, catalogueOf({&rain}), signer.publicKey(), false);
        FAIL() << "installed without delivery.json";
    } catch (const DeliveryError& error) {
        // A file absent from the map is reported by name as a shape error; files that are present
        // but do not agree give consistency("build") in the cases below.
        EXPECT_EQ(error, DeliveryError::shape("missing delivery.json"));
    }
    EXPECT_TRUE(namesIn(store.root() / "_staging").empty());

    ForgedBuild focus = ForgedBuild::make(ForgeOptions{.mode = "focus", .id = "focus-one"});
    testkit::PackSigner stranger;
    auto badGraph = rain.files();
    badGraph["phrase-graph.json"] += " ";
    struct Case {
        std::string name;
        std::map<std::string, std::string> files;
        std::string catalogue;
    };
    // In the first two the files are right and the catalogue is at fault: properly signed but
    // listing another pack, or listing this pack under a foreign key. In the third, one added
    // space leaves the JSON valid but changes size and digest.
    const Case cases[] = {
        {"catalogue without the entry", rain.files(), catalogueOf({&focus})},
        {"catalogue signed by another key", rain.files(),
         stranger.catalogue(1, Json::array({rain.entryJson()}))},
        {"a file that differs from its reference", badGraph, catalogueOf({&rain})},
    };
    for (const auto& c : cases) {
        try {
            store.install(rain.entry(), c.files, c.catalogue, signer.publicKey(), false);
            // Records the failure and goes on with the next case, while FAIL above leaves the
            // whole test at once.
            ADD_FAILURE() << c.name << ": installed";
        } catch (const DeliveryError& error) {
            EXPECT_EQ(error, DeliveryError::consistency("build")) << c.name;
        }
        EXPECT_TRUE(namesIn(store.root() / "_staging").empty()) << c.name;
        EXPECT_FALSE(fs::exists(releaseFolder(rain))) << c.name;
    }
}

TEST_F(StreamStoreTest, InstallKeepsAValidReleaseAndReplacesABrokenOne) {
    install(rain);
    const fs::path folder = releaseFolder(rain);
    // A file the store knows nothing about. It does not make the release invalid, and it survives
    // only as long as the folder itself is not replaced.
    writeFile(folder / "marker", "kept");
    const ino_t before = inodeOf(folder / "manifest.json");
    install(rain);
    EXPECT_EQ(readFile(folder / "marker"), "kept");
    EXPECT_EQ(inodeOf(folder / "manifest.json"), before);

    // The extra space breaks size and digest, so the next install must treat the release as
    // broken. The missing marker afterwards shows that the whole folder was exchanged, not just
    // this file.
    writeFile(folder / "delivery.json", rain.deliveryText() + " ");
    StreamBuild again = install(rain);
    EXPECT_FALSE(fs::exists(folder / "marker"));
    EXPECT_EQ(readFile(folder / "delivery.json"), rain.deliveryText());
    EXPECT_EQ(again.directory, folder);

    // Valid JSON files without the catalogue copy count as installed for
    // install, and are removed by the next scan.
    fs::remove(folder / "index.json");
    install(rain);
    EXPECT_FALSE(fs::exists(folder / "index.json"));
    EXPECT_TRUE(store.installedBuilds(signer.publicKey(), false).empty());
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(StreamStoreTest, ScanDeletesEveryReleaseFolderThatFailsACheck) {
    install(rain);
    ForgedBuild focus = ForgedBuild::make(ForgeOptions{.mode = "focus", .id = "focus-one"});
    install(focus);
    const fs::path good = releaseFolder(rain);
    const fs::path idFolder = good.parent_path();
    const std::string release = good.filename();

    auto copyTo = [&](const fs::path& to) {
        fs::create_directories(to.parent_path());
        fs::copy(good, to, fs::copy_options::recursive);
    };
    // Keeps 64 characters but brings in a capital, so a check of the length alone would let it
    // pass.
    std::string upper = release;
    upper[0] = 'A';
    copyTo(idFolder / release.substr(1));  // 63 characters
    copyTo(idFolder / upper);
    // Another release name: its catalogue copy lists the pack under the
    // folder's original release only.
    const fs::path otherRelease = idFolder / std::string(64, 'c');
    copyTo(otherRelease);
    // A release whose delivery.json differs by one byte.
    const fs::path focusFolder = releaseFolder(focus);
    std::string delivery = readFile(focusFolder / "delivery.json");
    // The byte becomes '0', or '1' if it was '0' already, so it changes for certain while the size
    // stays the same; only the digest can show it.
    delivery[delivery.size() - 2] = delivery[delivery.size() - 2] == '0' ? '1' : '0';
    writeFile(focusFolder / "delivery.json", delivery);
    writeFile(focusFolder.parent_path() / "stray.txt", "goes with its id folder");
    // A release folder without its catalogue copy, in an id folder of its own.
    const fs::path lonely = store.root() / "builds" / "rain" / "rain-two" / release;
    copyTo(lonely);
    fs::remove(lonely / "index.json");
    // A link to a valid build is not a build folder: neither read nor deleted.
    const fs::path outside = temp.path() / "outside";
    copyTo(outside);
    // The link's name has the form of a release, so the scan must look at the kind of item and not
    // only at its name.
    fs::create_directory_symlink(outside, idFolder / std::string(64, 'd'));

    auto builds = store.installedBuilds(signer.publicKey(), false);
    ASSERT_EQ(builds.size(), 1u);
    EXPECT_EQ(builds[0].directory, good);
    EXPECT_EQ(namesIn(idFolder), (std::set<std::string>{release, std::string(64, 'd')}));
    // The files behind the link are intact: a recursive delete through it would have reached
    // outside the store.
    EXPECT_TRUE(fs::exists(outside / "index.json"));
    EXPECT_FALSE(fs::exists(lonely.parent_path()));
    EXPECT_FALSE(fs::exists(store.root() / "builds" / "focus"));
    EXPECT_EQ(namesIn(store.root() / "builds"), std::set<std::string>{"rain"});

    // With every build gone the builds folder itself stays.
    fs::remove_all(good);
    EXPECT_TRUE(store.installedBuilds(signer.publicKey(), false).empty());
    EXPECT_TRUE(fs::exists(store.root() / "builds"));
}

TEST_F(StreamStoreTest, ScanChecksTheBuildsOwnCatalogueCopy) {
    install(rain);
    // A key the build's copy was not signed with: the build goes.
    testkit::PackSigner stranger;
    // The scan deletes what it cannot verify, so a call with the wrong key loses installed builds.
    // Callers must have the right key before they scan.
    EXPECT_TRUE(store.installedBuilds(stranger.publicKey(), false).empty());
    EXPECT_FALSE(fs::exists(releaseFolder(rain)));
}

TEST_F(StreamStoreTest, LegacyBuildsNeedEveryPieceAtItsSize) {
    // pieces is what gets written to disk and listed is what the manifest claims, kept apart so
    // that a case can make them disagree.
    auto legacy = [&](const fs::path& folder, const std::map<std::string, std::string>& pieces,
                      const std::vector<std::pair<std::string, std::int64_t>>& listed) {
        Json list = Json::array();
        for (const auto& [file, bytes] : listed) {
            // The same digest is listed for each file and the sound build is still accepted below,
            // so legacy pieces are judged by presence and size, not by content.
            list.push_back(Json{{"file", file}, {"bytes", bytes}, {"sha", "0123abcd"}});
        }
        writeFile(folder / "manifest.json",
                  Json{{"stems", {Json{{"name", "pad"}, {"pieces", list}}}}}.dump());
        for (const auto& [name, bytes] : pieces) writeFile(folder / name, bytes);
    };
    const std::string b64(64, 'b');
    const fs::path root = store.root();
    legacy(root / "rain" / "rain-one" / b64, {{"a.opus", "aaa"}, {"b.opus", "bb"}},
           {{"a.opus", 3}, {"b.opus", 2}});
    // Complete builds under the store's own folder names: without the exclusion these folders
    // would be read as modes.
    for (const char* reserved : {"pieces", "builds", "_incoming", "_staging", "_downloads"}) {
        legacy(root / reserved / "rain-one" / b64, {{"a.opus", "aaa"}}, {{"a.opus", 3}});
    }
    legacy(root / "empty" / "e" / b64, {}, {});
    // b.opus is listed but absent here; in the next case a.opus has 2 bytes where 3 are listed.
    legacy(root / "missing" / "m" / b64, {{"a.opus", "aaa"}}, {{"a.opus", 3}, {"b.opus", 2}});
    legacy(root / "short" / "s" / b64, {{"a.opus", "aa"}}, {{"a.opus", 3}});
    legacy(root / "Upper" / "u" / b64, {{"a.opus", "aaa"}}, {{"a.opus", 3}});
    legacy(root / "rain" / "rain-one" / std::string(63, 'b'), {{"a.opus", "aaa"}}, {{"a.opus", 3}});

    auto builds = store.legacyBuilds();
    ASSERT_EQ(builds.size(), 1u);
    EXPECT_EQ(builds[0], (LegacyBuild{"rain",
                                      "rain-one",
                                      b64,
                                      root / "rain" / "rain-one" / b64,
                                      {{"a.opus", 3}, {"b.opus", 2}}}));
    // Nothing was deleted.
    for (const char* kept : {"empty", "missing", "short", "Upper", "pieces"}) {
        EXPECT_TRUE(fs::exists(root / kept)) << kept;
    }
}

TEST_F(StreamStoreTest, WantedFileIsCompactSortedAndReadLeniently) {
    // waves has been played but is not wanted, so its time is dropped on saving; rain is wanted
    // but has no time, so it does not appear under played.
    store.saveWanted({"rain", "focus"}, {{"focus", 1700000000000}, {"waves", 5}});
    EXPECT_EQ(readFile(store.root() / "wanted.json"),
              R"({"modes":["focus","rain"],"played":{"focus":1700000000000}})");
    auto wanted = store.readWanted();
    EXPECT_EQ(wanted.modes, (std::set<std::string>{"focus", "rain"}));
    EXPECT_EQ(wanted.played, (std::map<std::string, std::int64_t>{{"focus", 1700000000000}}));
    EXPECT_EQ(store.wanted(), wanted.modes);

    // A single element that is no text empties the whole modes list, but played is read apart from
    // it: rain stays and only the name Bad is left out.
    writeFile(store.root() / "wanted.json",
              R"({"modes":["rain",3,"focus"],"played":{"rain":12,"Bad":4}})");
    wanted = store.readWanted();
    EXPECT_TRUE(wanted.modes.empty());
    EXPECT_EQ(wanted.played, (std::map<std::string, std::int64_t>{{"rain", 12}}));

    // When all elements are text, bad names are dropped one by one: Focus for its capital, a_b for
    // its underscore. played may be missing.
    writeFile(store.root() / "wanted.json", R"({"modes":["rain","Focus","a_b"]})");
    EXPECT_EQ(store.readWanted().modes, std::set<std::string>{"rain"});

    for (const char* broken : {"", "[]", "{", "null"}) {
        writeFile(store.root() / "wanted.json", broken);
        EXPECT_TRUE(store.readWanted().modes.empty()) << broken;
    }
    fs::remove(store.root() / "wanted.json");
    EXPECT_TRUE(store.readWanted().modes.empty());
    EXPECT_TRUE(store.readWanted().played.empty());
}

TEST_F(StreamStoreTest, CatalogueCopyIsSavedByteForByte) {
    EXPECT_FALSE(store.storedIndexText());
    // The line ending and control byte at the end would show any text translation or trimming.
    // They also spoil the signature, which does not matter here: saveIndex stores the bytes
    // without verifying them.
    const std::string text = catalogueOf({&rain}) + "\r\n\x01";
    store.saveIndex(text);
    EXPECT_EQ(store.storedIndexText(), text);
    store.saveIndex("second");
    EXPECT_EQ(store.storedIndexText(), "second");
    EXPECT_EQ(namesIn(store.root()), std::set<std::string>{"index-v2.json"});
}

TEST_F(StreamStoreTest, CachedPiecesKeepOnlyDigestNames) {
    const std::string sha(64, 'a');
    std::string upper = sha;
    upper[3] = 'A';
    const fs::path pieces = store.piecesDir();
    // The content does not hash to this name and is still listed: the listing goes by name and
    // size.
    writeFile(pieces / (sha + ".opus"), "12345");
    writeFile(pieces / (upper + ".opus"), "x");
    writeFile(pieces / ".hidden", "x");
    writeFile(pieces / (std::string(64, 'b') + ".part"), "x");
    writeFile(pieces / (std::string(63, 'c') + ".opus"), "x");
    fs::create_directories(pieces / (std::string(64, 'd') + ".opus.d") / "inner");

    // Listing also cleans: this very call removes what does not have a lower-case digest name with
    // the .opus ending, even a folder with something in it.
    EXPECT_EQ(store.cachedPieces(), (std::map<std::string, std::int64_t>{{sha, 5}}));
    EXPECT_EQ(namesIn(pieces), std::set<std::string>{sha + ".opus"});
    EXPECT_EQ(store.pieceURL(sha), pieces / (sha + ".opus"));
    EXPECT_TRUE(store.deletePiece(sha));
    EXPECT_TRUE(store.cachedPieces().empty());
}

TEST_F(StreamStoreTest, CommitNeverReplacesACachedPiece) {
    const std::string bytes = "opus bytes";
    const std::string sha = StreamIndexV2::sha256(bytes);
    store.commit(bytes, sha);
    EXPECT_EQ(readFile(store.pieceURL(sha)), bytes);
    const ino_t first = inodeOf(store.pieceURL(sha));
    // Other bytes under a name already taken: the call changes nothing and raises no error.
    store.commit("something else", sha);
    EXPECT_EQ(readFile(store.pieceURL(sha)), bytes);
    EXPECT_EQ(inodeOf(store.pieceURL(sha)), first);
    EXPECT_TRUE(namesIn(store.root() / "_incoming").empty());
}

TEST_F(StreamStoreTest, BatchPlacesEachPieceOnceAndLeavesNoParts) {
    const std::string held = "already cached", fresh = "new piece", other = "another";
    store.commit(held, StreamIndexV2::sha256(held));
    const ino_t heldInode = inodeOf(store.pieceURL(StreamIndexV2::sha256(held)));
    const std::vector<std::string> shas = {
        StreamIndexV2::sha256(held), StreamIndexV2::sha256(fresh), StreamIndexV2::sha256(other)};
    // The cached piece is offered with other bytes: it must not be rewritten.
    EXPECT_EQ(store.commitBatch({{shas[0], "not it"}, {shas[1], fresh}, {shas[2], other}}),
              std::vector<bool>(3, true));
    EXPECT_EQ(readFile(store.pieceURL(shas[0])), held);
    EXPECT_EQ(inodeOf(store.pieceURL(shas[0])), heldInode);
    EXPECT_EQ(readFile(store.pieceURL(shas[1])), fresh);
    EXPECT_EQ(readFile(store.pieceURL(shas[2])), other);
    EXPECT_TRUE(namesIn(store.root() / "_incoming").empty());

    // No cache folder to place into: nothing is reported stored.
    fs::remove_all(store.piecesDir());
    // A plain file where the cache folder belongs makes placing impossible. commitBatch then
    // answers false for the piece instead of throwing, and no part may stay in _incoming.
    writeFile(store.piecesDir(), "not a folder");
    EXPECT_EQ(store.commitBatch({{shas[1], fresh}}), std::vector<bool>{false});
    EXPECT_TRUE(namesIn(store.root() / "_incoming").empty());
}

TEST_F(StreamStoreTest, LinkSharesTheSourceOrCopiesIt) {
    const fs::path source = temp.path() / "legacy.opus";
    writeFile(source, "legacy piece");
    const std::string sha = StreamIndexV2::sha256("legacy piece");
    store.link(source, sha);
    // Equal inodes mean a hard link, with no bytes copied. Both names share one content, so
    // writing in place through either would change the other.
    EXPECT_EQ(inodeOf(store.pieceURL(sha)), inodeOf(source));
    EXPECT_EQ(readFile(source), "legacy piece");
    EXPECT_TRUE(namesIn(store.root() / "_incoming").empty());

    // Another volume: hard links fail there, so the piece is a copy.
    std::error_code error;
    // Usually a memory file system on Linux and so a volume of its own; where it is missing, this
    // part is skipped. The source lies outside the temporary folder, so the test removes it
    // itself.
    if (fs::is_directory("/dev/shm", error)) {
        const fs::path other = "/dev/shm/tovren-packs-link-source";
        writeFile(other, "other volume");
        const std::string otherSha = StreamIndexV2::sha256("other volume");
        store.link(other, otherSha);
        EXPECT_EQ(readFile(store.pieceURL(otherSha)), "other volume");
        EXPECT_EQ(readFile(other), "other volume");
        fs::remove(other);
    }
    EXPECT_THROW(store.link(temp.path() / "absent", std::string(64, 'f')), fs::filesystem_error);
}

TEST_F(StreamStoreTest, CommitAndAdoptionOfTheSamePieceAtOnceBothSucceed) {
    // The engine commits downloaded pieces while the files queue adopts
    // archive-era files: the same digest may be placed by both at once.
    std::vector<std::pair<std::string, fs::path>> pieces;
    for (int i = 0; i < 200; ++i) {
        const std::string bytes = "piece " + std::to_string(i);
        const fs::path source = temp.path() / ("legacy-" + std::to_string(i) + ".opus");
        writeFile(source, bytes);
        pieces.emplace_back(bytes, source);
    }
    std::atomic<int> failures{0};
    // Lets both threads go on only when both have arrived, so link and commit meet on the same
    // digest at nearly the same time. Both loops must make the same 200 rounds, or one thread
    // would wait for ever.
    std::barrier together(2);
    std::thread adopter([&] {
        for (auto& [bytes, source] : pieces) {
            together.arrive_and_wait();
            // An exception leaving the thread's function would end the program, so it is counted
            // here, and the loop still reaches the next barrier.
            try {
                store.link(source, StreamIndexV2::sha256(bytes));
            } catch (...) {
                ++failures;
            }
        }
    });
    for (auto& [bytes, source] : pieces) {
        together.arrive_and_wait();
        try {
            store.commit(bytes, StreamIndexV2::sha256(bytes));
        } catch (...) {
            ++failures;
        }
    }
    adopter.join();
    // Whichever side comes second finds the name taken and has to count that as success.
    EXPECT_EQ(failures.load(), 0);
    for (auto& [bytes, source] : pieces) {
        EXPECT_EQ(readFile(store.pieceURL(StreamIndexV2::sha256(bytes))), bytes);
    }
    EXPECT_TRUE(namesIn(store.root() / "_incoming").empty());
}

TEST_F(StreamStoreTest, RemovalsTidyEmptyFoldersAndSpareBundledBuilds) {
    StreamBuild build = install(rain);
    StreamBuild bundled = build;
    bundled.bundled = true;
    store.removeBuild(bundled);
    EXPECT_TRUE(fs::exists(build.directory));
    store.removeBuild(build);
    // Id and mode folders go once they are empty, but the tidying stops at builds.
    EXPECT_FALSE(fs::exists(store.root() / "builds" / "rain"));
    EXPECT_TRUE(fs::exists(store.root() / "builds"));

    const fs::path one = store.root() / "rain" / "rain-one" / std::string(64, 'a');
    const fs::path two = store.root() / "rain" / "rain-one" / std::string(64, 'b');
    writeFile(one / "manifest.json", "{}");
    writeFile(two / "manifest.json", "{}");
    writeFile(store.root() / "index.json", "archive-era catalogue");
    // Both builds share the id folder, so it has to stay for the second. The old index.json goes
    // with this first removal already, although another legacy build is left.
    store.removeLegacy(LegacyBuild{"rain", "rain-one", std::string(64, 'a'), one, {}});
    EXPECT_FALSE(fs::exists(one));
    EXPECT_TRUE(fs::exists(two));
    EXPECT_FALSE(fs::exists(store.root() / "index.json"));
}

TEST_F(StreamStoreTest, PrepareClearWipeAndFreeBytes) {
    // Before the root exists the nearest existing folder is measured.
    const std::int64_t free = store.freeBytes();
    EXPECT_GT(free, 0);
    EXPECT_LT(free, std::numeric_limits<std::int64_t>::max());
    EXPECT_TRUE(store.wipe());

    // Extended attributes may be missing on the test's file system; the
    // answer must then say so.
    const bool attributes = ::setxattr(temp.path().c_str(), "user.tovren.probe", "1", 1, 0) == 0;
    // prepare makes the folders in either case; its answer tells whether the exclusion mark could
    // be set as well.
    EXPECT_EQ(store.prepare(), attributes);
    EXPECT_TRUE(fs::is_directory(store.piecesDir()));
    EXPECT_EQ(StreamStore::isExcludedFromBackup(store.root()), attributes);
    EXPECT_EQ(StreamStore::isExcludedFromBackup(store.piecesDir()), attributes);
    EXPECT_FALSE(StreamStore::isExcludedFromBackup(temp.path()));

    for (const char* working : {"_incoming", "_staging", "_downloads"}) {
        writeFile(store.root() / working / "left" / "x", "x");
    }
    // Left by writers killed inside a replacement; the documents stay.
    store.saveIndex("{}");
    writeFile(store.root() / ".index-v2.json.tmp-1f2e3d4c", "half");
    writeFile(store.root() / ".wanted.json.tmp-00aa11bb", "half");
    // Starts with a dot like the leftovers but lacks the .tmp- part after a document's name, so it
    // must stay.
    writeFile(store.root() / ".keep", "someone else's");
    store.clearWorkingFolders();
    // The working folders themselves are removed, not just emptied, while pieces and the saved
    // catalogue stay.
    EXPECT_EQ(namesIn(store.root()), (std::set<std::string>{"pieces", "index-v2.json", ".keep"}));

    EXPECT_TRUE(store.wipe());
    EXPECT_FALSE(fs::exists(store.root()));
}

}  // namespace
}  // namespace tovren

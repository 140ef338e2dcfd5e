// The archive-era archive: its check against the entry and the streaming
// reader with every refusal it names.
#include "packs/core/catalogue/PackArchive.h"

#include <functional>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "packs/core/catalogue/PackIndex.h"
#include "packs/core/catalogue/StreamIndexV2.h"
#include "packs/testkit/PackForge.h"
#include "packs/core/tests/PackFiles.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;
using packtest::readFile;
using packtest::TempFolder;
using packtest::writeFile;
using testkit::ForgedBuild;
using testkit::ForgeOptions;
using testkit::TarMember;

using Error = PackArchiveError;
using Case_ = PackArchiveError::Case;

// The file of the first piece of the first stem.
std::string firstStemPiece(const ForgedBuild& b, int index) {
    return b.manifest.get()["stems"][0]["pieces"][index]["file"];
}

// The entry goes through the real catalogue reader, with loopback URLs off, so an unusable one
// fails the test here instead of being read as an empty optional. Its size and digest describe
// exactly these archive bytes.
PackEntry entryFor(const ForgedBuild& b, const std::string& archive) {
    auto e = PackIndex::entry(testkit::archiveEntryJson(b, archive), false);
    if (!e) throw std::runtime_error("the archive entry does not read back");
    return *e;
}

class PackArchiveTest : public ::testing::Test {
protected:
    TempFolder temp;
    // Initialised from temp, so temp must stay declared above this and folder: members are built
    // in declaration order.
    fs::path archivePath = temp.path() / "pack.tar";
    fs::path folder = temp.path() / "out";
    ForgedBuild build = ForgedBuild::make(ForgeOptions{.segments = 2});

    // The error unpack throws, or nothing when it succeeds.
    std::optional<Error> unpack(const std::string& archive, const PackEntry& entry) {
        // Each call overwrites the one archive file but leaves the output folder as it is, so a
        // test that needs an empty folder removes it between calls.
        writeFile(archivePath, archive);
        try {
            PackArchive::unpack(archivePath, folder, entry);
            return std::nullopt;
        } catch (const Error& error) {
            return error;
        }
    }
    std::optional<Error> unpack(const std::string& archive) {
        return unpack(archive, entryFor(build, archive));
    }
};

TEST_F(PackArchiveTest, UnpacksExactlyTheMembersFlat) {
    const std::string archive = testkit::tarArchive(testkit::archiveMembers(build));
    EXPECT_EQ(unpack(archive), std::nullopt);
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(folder)) names.insert(item.path().filename());
    std::set<std::string> expected = {"manifest.json", "phrase-graph.json"};
    for (const auto& [name, bytes] : build.pieces) {
        expected.insert(name);
        EXPECT_EQ(readFile(folder / name), bytes) << name;
    }
    EXPECT_EQ(names, expected);
    EXPECT_EQ(readFile(folder / "manifest.json"), build.manifestText());
}

TEST_F(PackArchiveTest, ReadsTheHeaderFieldsAsWritten) {
    auto members = testkit::archiveMembers(build);
    // GNU magic, an octal size with a trailing space, a member of exactly one
    // block (no padding), no closing blocks: all read normally.
    members[0].magic = "ustar  ";
    // Appended by hand because assigning a literal stops at its first NUL; the field is then the
    // full eight bytes, two spaces and a NUL after ustar.
    members[0].magic.push_back('\0');
    ForgedBuild odd = ForgedBuild::make(ForgeOptions{.segments = 2, .pieceBytes = 1000});
    auto oddMembers = testkit::archiveMembers(odd);
    for (auto& m : oddMembers) {
        // Octal 1750 is 512 + 448 + 40 = 1000, so only members of that length may carry it. Eleven
        // digits and a space fill the twelve-byte field.
        if (m.data.size() == 1000) m.sizeField = "00000001750 ";
    }
    EXPECT_EQ(unpack(testkit::tarArchive(members)), std::nullopt);
    // The entry has to come from the archive built with the same false, or its size would count
    // closing blocks this one does not have.
    EXPECT_EQ(unpack(testkit::tarArchive(oddMembers, false),
                     entryFor(odd, testkit::tarArchive(oddMembers, false))),
              std::nullopt);
    // A 512-byte piece ends on a block boundary, so the next header follows at once; a reader that
    // skipped a full block of padding would lose its place.
    ForgedBuild block = ForgedBuild::make(ForgeOptions{.segments = 1, .pieceBytes = 512});
    const std::string blockArchive = testkit::tarArchive(testkit::archiveMembers(block));
    EXPECT_EQ(unpack(blockArchive, entryFor(block, blockArchive)), std::nullopt);

    // The length 5 keeps the bytes after the NUL in the input, so the field is seen to end at the
    // NUL. Without one it runs its full width, and 0xff, which no UTF-8 text contains, is an
    // error.
    EXPECT_EQ(PackArchive::field(std::string("ab\0cd", 5), 0, 5), "ab");
    EXPECT_EQ(PackArchive::field("abcdef", 1, 3), "bcd");
    EXPECT_THROW(PackArchive::field("a\xff", 0, 2), Error);
}

TEST_F(PackArchiveTest, Refusals) {
    using Change = std::function<void(std::vector<TarMember>&, Json & manifest)>;
    // Order matters to the changes below: 0 is the manifest, 1 the phrase graph, and the pieces
    // start at 2.
    const auto base = testkit::archiveMembers(build);
    const std::string firstPiece = base[2].name;
    struct Case {
        std::string name;
        Change change;
        Error error;
    };
    auto remove = [](std::vector<TarMember>& ms, const std::string& name) {
        std::erase_if(ms, [&](const TarMember& m) { return m.name == name; });
    };
    const Case cases[] = {
        {"not ustar", [](auto& ms, Json&) { ms[1].magic = "posix"; }, Error::format("not ustar")},
        {"a folder member", [](auto& ms, Json&) { ms[2].type = '5'; }, Error::entry(base[2].name)},
        {"a link member", [](auto& ms, Json&) { ms[2].type = '2'; }, Error::entry(base[2].name)},
        {"an extended header", [](auto& ms, Json&) { ms[0].type = 'x'; },
         Error::entry("manifest.json")},
        {"a name in the prefix field", [](auto& ms, Json&) { ms[2].prefix = "sub"; },
         Error::entry(base[2].name)},
        {"a hidden name",
         [](auto& ms, Json&) {
             ms.push_back(TarMember{".hidden", "x"});
         },
         Error::entry(".hidden")},
        {"a path as name",
         [](auto& ms, Json&) {
             ms.push_back(TarMember{"a/b.opus", "x"});
         },
         Error::entry("a/b.opus")},
        {"a repeated name", [](auto& ms, Json&) { ms.push_back(ms[3]); },
         Error::entry(base[3].name)},
        {"a name that is not UTF-8",
         [](auto& ms, Json&) {
             ms.push_back(TarMember{"a\xff", "x"});
         },
         Error::format("header text")},
        {"a size that is not octal", [](auto& ms, Json&) { ms[2].sizeField = "0000000178"; },
         Error::format("size of " + base[2].name)},
        {"an empty size", [](auto& ms, Json&) { ms[2].sizeField = "  "; },
         Error::format("size of " + base[2].name)},
        {"a member of size 0 that nobody lists",
         [](auto& ms, Json&) {
             // In front of the manifest, so the refusal cannot depend on the list being known when
             // the member is met. Index 0 is then no longer the manifest, which works only because
             // this case leaves the manifest itself unchanged.
             ms.insert(ms.begin(), TarMember{"empty.opus", ""});
         },
         Error::entry("empty.opus")},
        {"a member the manifest does not list",
         [](auto& ms, Json&) {
             ms.push_back(TarMember{"extra.opus", "x"});
         },
         Error::entry("extra.opus")},
        {"no manifest", [&](auto& ms, Json&) { remove(ms, "manifest.json"); },
         Error::manifest("missing")},
        {"no phrase graph", [&](auto& ms, Json&) { remove(ms, "phrase-graph.json"); },
         Error::manifest("not the build the index names")},
        {"graph not an object", [](auto& ms, Json&) { ms[1].data = "[1]"; },
         Error::format("phrase-graph.json is not a JSON object")},
        {"manifest not JSON", [](auto& ms, Json&) { ms[0].data = "nope"; },
         Error::manifest("unreadable")},
        {"another pack's manifest", [](auto&, Json& m) { m["id"] = "other"; },
         Error::manifest("another pack")},
        {"a test pack", [](auto&, Json& m) { m["test"] = true; }, Error::manifest("a test pack")},
        {"a manifest of another player", [](auto&, Json& m) { m["version"] = 2; },
         Error::manifest("version")},
        {"a manifest without stems", [](auto&, Json& m) { m.erase("stems"); },
         Error::manifest("no stems")},
        {"a manifest listing no piece",
         [](auto& ms, Json& m) {
             m["stems"] = Json::array();
             // Keeps just the manifest and the graph; pieces left in would be members the manifest
             // does not list, a different refusal.
             ms.resize(2);
         },
         Error::manifest("no pieces")},
        {"a listed piece missing", [&](auto& ms, Json&) { remove(ms, firstPiece); },
         Error::piece(firstPiece + ": missing")},
        {"a piece of another size",
         [&](auto&, Json& m) { m["stems"][0]["pieces"][0]["bytes"] = 999; },
         Error::piece(firstStemPiece(build, 0) + ": size")},
        {"a piece of another digest",
         [&](auto&, Json& m) { m["stems"][0]["pieces"][0]["sha"] = "00000000"; },
         Error::piece(firstStemPiece(build, 0) + ": sha")},
    };
    for (const auto& c : cases) {
        auto members = base;
        Json manifest = build.manifest;
        c.change(members, manifest);
        // Written back only when the case changed it, so that the case that puts plain text in the
        // manifest member keeps that text.
        if (manifest != build.manifest) members[0].data = manifest.dump();
        const std::string archive = testkit::tarArchive(members);
        PackEntry entry = entryFor(build, archive);
        // The build id follows the members as written, so that each case
        // reaches the check it is about.
        for (const auto& m : members) {
            if (m.name == "manifest.json") {
                // The id takes both digests, manifest first. With either document removed nothing
                // is assigned and the entry keeps the build it came with.
                for (const auto& g : members) {
                    if (g.name == "phrase-graph.json") {
                        entry.build = PackArchive::buildId(StreamIndexV2::sha256(m.data),
                                                           StreamIndexV2::sha256(g.data));
                    }
                }
            }
        }
        EXPECT_EQ(unpack(archive, entry), c.error) << c.name;
        // A refused archive can leave files behind, and the next case must not find them.
        fs::remove_all(folder);
    }
}

// unpack leaves the archive's total size and digest to checkFile: the cut archives here run
// against the entry of the whole one, yet fail for what the reader meets and not for their length.
TEST_F(PackArchiveTest, BrokenStreams) {
    // Without closing blocks the file ends with the last member's own padding, which is where the
    // cuts below have to fall.
    const std::string whole = testkit::tarArchive(testkit::archiveMembers(build), false);
    const PackEntry entry = entryFor(build, whole);
    // An empty file ends cleanly where a header could start, so it counts as an archive of no
    // members and fails only for its manifest; 100 bytes are a started header of fewer than 512.
    EXPECT_EQ(unpack("", entry), Error::manifest("missing"));
    EXPECT_EQ(unpack(std::string(100, 'x'), entry), Error::format("short header"));
    // Cut inside the last member's data, and inside its padding.
    const auto members = testkit::archiveMembers(build);
    const std::string last = members.back().name;
    // The final 512-byte block goes except for its first 10 bytes; the next cut drops a single
    // byte of padding, and that is refused too.
    EXPECT_EQ(unpack(whole.substr(0, whole.size() - 512 + 10), entry),
              Error::format("truncated " + last));
    EXPECT_EQ(unpack(whole.substr(0, whole.size() - 1), entry), Error::format("truncated " + last));

    PackEntry small = entry;
    // A member's declared size is held against the entry's archive size, so the very first header
    // is refused.
    small.bytes = 100;  // below the manifest's size
    EXPECT_EQ(unpack(whole, small), Error::format("size of manifest.json"));

    PackEntry otherBuild = entry;
    otherBuild.build = std::string(64, 'e');
    EXPECT_EQ(unpack(whole, otherBuild), Error::manifest("not the build the index names"));
    // The manifest reached the disk before the refusal; the caller clears it.
    EXPECT_TRUE(fs::exists(folder / "manifest.json"));

    fs::remove(archivePath);
    try {
        PackArchive::unpack(archivePath, folder, entry);
        FAIL() << "a missing archive unpacked";
    } catch (const Error& error) {
        EXPECT_EQ(error, Error(Case_::unreadable));
    }
}

TEST_F(PackArchiveTest, TenThousandMembersAtMost) {
    // 9,998 pieces, the manifest and the graph: 10,000 members.
    Json pieces = Json::array();
    std::vector<TarMember> members;
    for (int i = 0; i < 9'998; ++i) {
        const std::string name = "p" + std::to_string(i) + ".opus";
        const std::string data = "piece " + std::to_string(i);
        pieces.push_back(Json{{"id", i},
                              {"file", name},
                              {"bytes", data.size()},
                              {"sha", StreamIndexV2::sha256(data).substr(0, 8)}});
        members.push_back(TarMember{name, data});
    }
    // Must come before manifestText() and entryFor, which both work from the manifest as it stands
    // when they are called.
    build.manifest.get()["stems"] = {Json{{"name", "pad"}, {"pieces", pieces}}};
    members.insert(members.begin(), {TarMember{"manifest.json", build.manifestText()},
                                     TarMember{"phrase-graph.json", build.graphText()}});
    const std::string full = testkit::tarArchive(members);
    const PackEntry entry = entryFor(build, full);
    EXPECT_EQ(unpack(full, entry), std::nullopt);

    fs::remove_all(folder);
    // This member is also missing from the manifest, yet the count is what gets reported: the
    // limit is applied before the list is compared.
    members.push_back(TarMember{"one-more.opus", "x"});
    EXPECT_EQ(unpack(testkit::tarArchive(members), entry), Error::format("too many entries"));
}

TEST_F(PackArchiveTest, CheckFileComparesSizeThenDigest) {
    const std::string archive = testkit::tarArchive(testkit::archiveMembers(build));
    const PackEntry entry = entryFor(build, archive);
    auto failure = [&](const std::string& bytes) -> std::optional<Error> {
        writeFile(archivePath, bytes);
        try {
            PackArchive::checkFile(archivePath, entry);
            return std::nullopt;
        } catch (const Error& error) {
            return error;
        }
    };
    EXPECT_EQ(failure(archive), std::nullopt);
    // The extra byte spoils the digest as well, so getting length shows that size is compared
    // first.
    EXPECT_EQ(failure(archive + "x"), Error(Case_::length));
    std::string changed = archive;
    // One flipped bit leaves the size alone, so the check gets as far as the digest.
    changed[700] ^= 1;
    EXPECT_EQ(failure(changed), Error(Case_::digest));
    fs::remove(archivePath);
    try {
        PackArchive::checkFile(archivePath, entry);
        FAIL() << "a missing archive passed";
    } catch (const Error& error) {
        // Here a missing file counts as a wrong length, whereas unpack calls it unreadable.
        EXPECT_EQ(error, Error(Case_::length));
    }
}

}  // namespace
}  // namespace tovren

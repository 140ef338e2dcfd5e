/*
 * Pins the rules for text that names packs and files, then the digests that identify content.
 * Tables pair each text with the expected verdict, with cases on both sides of each length limit
 * and a trailing newline that must be refused. The digest tests compare in-memory hashing with
 * published values, then hold file hashing to the in-memory result. They also fix how a missing
 * file and a folder are reported.
 */
#include "packs/core/catalogue/PackNames.h"

#include <gtest/gtest.h>

#include "packs/core/catalogue/PackArchive.h"
#include "packs/core/catalogue/StreamIndexV2.h"
#include "packs/testkit/PackForge.h"
#include "packs/core/tests/PackFiles.h"

namespace tovren {
namespace {

using packtest::TempFolder;
using packtest::writeFile;

const std::string hex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string emptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct NameCase {
    std::string text;
    bool valid;
};

TEST(PackNames, SlugRule) {
    // A dash may stand inside or at the end but not in front, and 64 characters is the last
    // accepted length.
    const NameCase cases[] = {
        {"", false},
        {"rain", true},
        {"7", true},
        {std::string(64, 'a'), true},
        {std::string(65, 'a'), false},
        {"rain-", true},
        {"rain--night", true},
        {"-rain", false},
        {"Rain", false},
        {"rain_night", false},
        {"rain.night", false},
        {"rain/night", false},
        {"rain\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(PackNames::isSlug(c.text), c.valid) << c.text;
}

TEST(PackNames, HexRule) {
    EXPECT_TRUE(PackNames::isHex(hex64, 64));
    std::string upper = hex64;
    upper[10] = 'A';
    EXPECT_FALSE(PackNames::isHex(upper, 64));
    EXPECT_FALSE(PackNames::isHex(hex64.substr(0, 63), 64));
    EXPECT_FALSE(PackNames::isHex(hex64 + "0", 64));
    EXPECT_FALSE(PackNames::isHex(hex64.substr(0, 63) + "g", 64));
    EXPECT_TRUE(PackNames::isHex("0a", 2));
    // Empty text is refused even for a count of 0, so a matching length alone is not enough.
    for (long long count : {0LL, 1LL, 64LL}) EXPECT_FALSE(PackNames::isHex("", count)) << count;
    // The count is 65 to match the text's length, which leaves the newline itself as the only
    // reason to refuse.
    EXPECT_FALSE(PackNames::isHex(hex64 + "\n", 65));
}

TEST(PackNames, FileRule) {
    // Dots may repeat or end a name but not begin it, which also rules out "." and "..".
    const NameCase cases[] = {
        {"pad_2-lead.opus", true},
        {"Pad..take.opus", true},
        {"trailing.", true},
        {std::string(128, 'x'), true},
        {std::string(129, 'x'), false},
        {".hidden.opus", false},
        {".", false},
        {"..", false},
        {"a/b.opus", false},
        {"a b.opus", false},
        {"", false},
        {"-dash.opus", false},
        {"a.opus\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(PackNames::isFile(c.text), c.valid) << c.text;
}

TEST(PackDigests, HexAndSha256OfBytes) {
    EXPECT_EQ(StreamIndexV2::hex(""), "");
    EXPECT_EQ(StreamIndexV2::hex(std::string(1, '\x0a')), "0a");
    // The explicit length is needed: built from the bare literal, the string would end at the
    // leading zero byte and be empty.
    EXPECT_EQ(StreamIndexV2::hex(std::string("\x00\xff", 2)), "00ff");
    EXPECT_EQ(StreamIndexV2::sha256(""), emptyDigest);
    EXPECT_EQ(StreamIndexV2::sha256("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(PackDigests, FileDigestStreamsAndReportsAMissingFile) {
    TempFolder folder;
    writeFile(folder.path() / "empty", "");
    EXPECT_EQ(PackArchive::sha256Hex(folder.path() / "empty"), emptyDigest);

    // Larger than one read chunk, and not a multiple of it.
    const std::string big = testkit::fillerBytes(1'048'576 * 2 + 12345, 7);
    // That is 2,109,497 bytes, so a chunk skipped, repeated or cut short would change the digest.
    writeFile(folder.path() / "big", big);
    EXPECT_EQ(PackArchive::sha256Hex(folder.path() / "big"), StreamIndexV2::sha256(big));

    try {
        PackArchive::sha256Hex(folder.path() / "absent");
        // Without this, a call that returned normally would skip the handler and let the test
        // pass.
        FAIL() << "a missing file has no digest";
    } catch (const PackArchiveError& error) {
        EXPECT_EQ(error, PackArchiveError(PackArchiveError::Case::unreadable));
    }
    // A folder opens but cannot be read: that read's own error, not
    // "unreadable".
    EXPECT_THROW(PackArchive::sha256Hex(folder.path()), std::system_error);
}

}  // namespace
}  // namespace tovren

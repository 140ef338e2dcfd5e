/*
 * Holds the digest, signature, MAC, comparison and random helpers to fixed expected values where
 * such values exist. The random helpers have none, so they are checked for size, text form and the
 * absence of repeats. Malformed keys, signatures and UUID texts must come back as a plain false.
 * The hex helper turns digests into text so that a failed check prints something readable.
 */
#include "support/Crypto.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace tovren {
namespace {

std::string hex(const Digest& digest) { return hexEncode(digest.data(), digest.size()); }

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(hex(sha256(std::string_view(""))),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex(sha256(std::string_view("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256(toBytes("abc")), sha256(std::string_view("abc")));
    // Embedded zero bytes are part of the data.
    EXPECT_NE(sha256(std::string_view("a\0b", 3)), sha256(std::string_view("a")));
}

TEST(Sha256Stream, PiecesGiveTheDigestOfTheWhole) {
    std::string data(200000, 'x');
    // As 31 and 251 share no factor, the pattern takes 251 steps to repeat and does not line up
    // with the 64-byte blocks of SHA-256, so a lost or misplaced piece shows in the digest. Index
    // 9, for example, gives 279 % 251 = 28.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 % 251);
    for (std::size_t step : {std::size_t(1), std::size_t(7), std::size_t(65536), data.size()}) {
        Sha256Stream stream;
        // substr cuts the last piece to what is left: with step 7 there are 28571 full pieces and
        // one of 3 bytes. The step equal to data.size() feeds everything in one call.
        for (std::size_t at = 0; at < data.size(); at += step) {
            stream.update(std::string_view(data).substr(at, step));
        }
        EXPECT_EQ(stream.finish(), sha256(data)) << "step " << step;
    }
    Sha256Stream empty;
    EXPECT_EQ(empty.finish(), sha256(std::string_view("")));
}

// RFC 8032 section 7.1, tests 1 and 2.
TEST(Ed25519Verify, Rfc8032VectorsAndBadInputs) {
    // hexDecode returns an optional that is dereferenced unchecked here, so these literals must
    // stay valid hex: 64 digits for a 32-byte key, 128 for a 64-byte signature.
    Bytes key1 = *hexDecode("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    Bytes sig1 = *hexDecode(
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39"
        "701cf9b46bd25bf5f0595bbe24655141438e7a100b");
    Bytes key2 = *hexDecode("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
    Bytes sig2 = *hexDecode(
        "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f36"
        "13d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
    EXPECT_TRUE(ed25519Verify(key1, "", sig1));
    EXPECT_TRUE(ed25519Verify(key2, "\x72", sig2));

    EXPECT_FALSE(ed25519Verify(key1, "x", sig1));  // another message
    EXPECT_FALSE(ed25519Verify(key2, "", sig1));   // another key
    Bytes flipped = sig2;
    // One changed bit is enough to make the signature invalid while its length stays right.
    flipped[10] ^= 1;
    EXPECT_FALSE(ed25519Verify(key2, "\x72", flipped));
    Bytes shortKey(key1.begin(), key1.end() - 1);
    // The first 32 bytes are still the valid key, so reading only those would accept it; the
    // length itself has to be checked.
    Bytes longKey = key1;
    longKey.push_back(0);
    EXPECT_FALSE(ed25519Verify(shortKey, "", sig1));
    EXPECT_FALSE(ed25519Verify(longKey, "", sig1));
    Bytes shortSig(sig1.begin(), sig1.end() - 1);
    EXPECT_FALSE(ed25519Verify(key1, "", shortSig));
}

TEST(HmacSha256, Rfc4231AndEmptyKey) {
    struct Case {
        std::string key;
        std::string data;
        const char* expected;
    };
    // The 131-byte key is longer than the 64-byte block of SHA-256, so HMAC must hash it first;
    // the 20-byte and 4-byte keys are padded instead. The empty key with empty data is still a
    // valid input.
    const Case cases[] = {
        {std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex(hmacSha256(std::string_view(c.key), c.data)), c.expected);
        EXPECT_EQ(hex(hmacSha256(toBytes(c.key), c.data)), c.expected);
    }
}

TEST(ConstantTimeEqual, ComparesWholeTexts) {
    struct Case {
        std::string_view a;
        std::string_view b;
        bool equal;
    };
    const Case cases[] = {
        {"", "", true},
        {"secret", "secret", true},
        {"secret", "secreT", false},
        {"Secret", "secret", false},
        {"secret", "secret2", false},
        {"", "a", false},
        {"a", "", false},
        // A trailing zero byte reads like the missing byte of the shorter
        // text; only the length difference tells them apart.
        {std::string_view("ab\0", 3), "ab", false},
        {std::string_view("a\0b", 3), std::string_view("a\0b", 3), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(constantTimeEqual(c.a, c.b), c.equal) << c.a << " vs " << c.b;
        // Swapping the arguments puts the shorter text on the other side, so a loop bounded by
        // just one of the lengths would be caught.
        EXPECT_EQ(constantTimeEqual(c.b, c.a), c.equal) << c.b << " vs " << c.a;
    }
}

TEST(SecureRandom, SizesAndFreshness) {
    auto empty = secureRandomBytes(0);
    // Zero bytes is a successful request: the optional must hold an empty buffer, not be empty
    // itself.
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    auto first = secureRandomBytes(32);
    auto second = secureRandomBytes(32);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->size(), 32u);
    EXPECT_NE(*first, *second);

    const std::string token = randomHex(32);
    // randomHex counts bytes, not digits, so 32 gives 64 characters.
    EXPECT_TRUE(isLowerHex(token, 64)) << token;
    EXPECT_NE(token, randomHex(32));
}

TEST(Uuid, VersionFourUpperCaseAndUnique) {
    // The fixed 4 is the version digit. The digit after the third hyphen is 8, 9, A or B because
    // its top two bits are the variant 10, from 1000 to 1011.
    const std::regex form("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string id = makeUuid();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, ReadsTheTextFormInEitherCase) {
    EXPECT_TRUE(isUuidText(makeUuid()));
    EXPECT_TRUE(isUuidText("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"));
    // The last two keep the right length of 36: one trades a digit for a leading space, the other
    // moves a hyphen by one place. A check of length alone would let them through.
    for (const char* text :
         {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
          "{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}", "E621E1F8-C36C-495A-93FC-0C247A3E6E5G",
          " E621E1F8-C36C-495A-93FC-0C247A3E6E5", "E621E1F8-C36C-495A-93FC0-C247A3E6E5F"}) {
        EXPECT_FALSE(isUuidText(text)) << text;
    }
}

}  // namespace
}  // namespace tovren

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

TEST(HmacSha256, Rfc4231AndEmptyKey) {
    struct Case {
        std::string key;
        std::string data;
        const char* expected;
    };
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
        EXPECT_EQ(constantTimeEqual(c.b, c.a), c.equal) << c.b << " vs " << c.a;
    }
}

TEST(SecureRandom, SizesAndFreshness) {
    auto empty = secureRandomBytes(0);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    auto first = secureRandomBytes(32);
    auto second = secureRandomBytes(32);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->size(), 32u);
    EXPECT_NE(*first, *second);

    const std::string token = randomHex(32);
    EXPECT_TRUE(isLowerHex(token, 64)) << token;
    EXPECT_NE(token, randomHex(32));
}

TEST(Uuid, VersionFourUpperCaseAndUnique) {
    const std::regex form("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string id = makeUuid();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace tovren

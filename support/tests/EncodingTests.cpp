/*
 * Checks the hex, Base64 and URL-safe Base64 helpers in both directions. Encoders must give one
 * exact text, and decoders must return an empty optional for anything malformed, while empty text
 * decodes to empty bytes. The standard decoder insists on padding; the URL one takes text with or
 * without it.
 */
#include "support/Encoding.h"

#include <gtest/gtest.h>

namespace tovren {
namespace {

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
    const Bytes bytes{0x00, 0xFF, 0x1A, 0xB0};
    EXPECT_EQ(hexEncode(bytes), "00ff1ab0");
    // The length is given because the text starts with a zero byte and would otherwise be read as
    // empty.
    EXPECT_EQ(hexEncode(std::string_view("\x00\xFF", 2)), "00ff");
    EXPECT_EQ(hexEncode(Bytes{}), "");
    EXPECT_EQ(hexDecode("00ff1ab0"), std::optional<Bytes>(bytes));
    EXPECT_EQ(hexDecode("00FF1AB0"), std::optional<Bytes>(bytes));
    EXPECT_EQ(hexDecode(""), std::optional<Bytes>(Bytes{}));
    for (const char* bad : {"0", "abc", "0g", "zz", " 00", "00 ", "-1"}) {
        EXPECT_FALSE(hexDecode(bad)) << bad;
    }
}

TEST(Hex, IsLowerHexChecksLengthAndDigits) {
    struct Case {
        const char* text;
        std::size_t length;
        bool expected;
    };
    // The length must match exactly: "abcd" fails for 3 although its first three digits are good.
    const Case cases[] = {
        {"0123456789abcdef", 16, true},
        {"", 0, true},
        {"abc", 4, false},
        {"abcd", 3, false},
        {"ABCD", 4, false},
        {"abcg", 4, false},
        {"ab d", 4, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isLowerHex(c.text, c.length), c.expected) << c.text;
    }
}

TEST(Base64, Rfc4648VectorsBothWays) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(base64Encode(std::string_view(plain)), encoded);
        EXPECT_EQ(base64Encode(toBytes(plain)), encoded);
        EXPECT_EQ(base64Decode(encoded), std::optional<Bytes>(toBytes(plain))) << encoded;
    }
}

TEST(Base64, StrictDecodingRefusesLooseForms) {
    // "Zh==" has the right shape, but h is 33, binary 100001, and its low four bits belong to no
    // byte. They must be zero, as in "Zg==", or two texts would decode to the same bytes. "Zm9="
    // fails likewise on its last two bits.
    for (const char* bad : {"Zg", "Zg=", "Zm8", "Zm9v\n", " Zm9v", "Zm=v", "Zg==Zg==", "====",
                            "Z===", "Zm9vYg===", "Zh==", "Zm9=", "Zm-_", "Zm9*"}) {
        EXPECT_FALSE(base64Decode(bad)) << bad;
    }
}

TEST(Base64Url, UsesUrlAlphabetWithoutPadding) {
    const Bytes bytes{0xFB, 0xFF};
    // The bits 11111011 11111111 split into 62, 63 and, padded with two zeros, 60, which are '-',
    // '_' and '8'.
    EXPECT_EQ(base64UrlEncode(bytes), "-_8");
    EXPECT_EQ(base64Encode(bytes), "+/8=");
    EXPECT_EQ(base64UrlEncode(std::string_view("f")), "Zg");
    EXPECT_EQ(base64UrlDecode("-_8"), std::optional<Bytes>(bytes));
    EXPECT_EQ(base64UrlDecode("-_8="), std::optional<Bytes>(bytes));
    EXPECT_EQ(base64UrlDecode("Zg=="), std::optional<Bytes>(toBytes("f")));
    EXPECT_EQ(base64UrlDecode(""), std::optional<Bytes>(Bytes{}));
    for (const char* bad : {"+/8", "-_8==", "Zg=", "A", "Zg===", "Z-=8", "Zh", "-_ 8"}) {
        EXPECT_FALSE(base64UrlDecode(bad)) << bad;
    }
}

TEST(Base64Url, RoundTripsEveryByteValue) {
    Bytes all;
    for (int i = 0; i < 256; ++i) {
        all.push_back(static_cast<std::uint8_t>(i));
    }
    // The lengths cover each remainder modulo 3, so no padding, one and two padding characters all
    // occur.
    for (std::size_t length : {0u, 1u, 2u, 3u, 255u, 256u}) {
        Bytes slice(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_EQ(base64UrlDecode(base64UrlEncode(slice)), std::optional<Bytes>(slice));
        EXPECT_EQ(base64Decode(base64Encode(slice)), std::optional<Bytes>(slice));
    }
}

}  // namespace
}  // namespace tovren

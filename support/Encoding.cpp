/*
 * Converts byte strings to and from hexadecimal and two base64 alphabets. Both base64 variants
 * share encode64 and decode64 and differ only in the alphabet or table passed in and in how
 * padding is treated. The public decoders check and strip the padding first, so decode64 sees bare
 * digits. Malformed text gives nullopt, not an exception or a partial result.
 */
#include "support/Encoding.h"
#include "support/Ascii.h"

#include <array>

namespace tovren {

namespace {

constexpr char lowerHexDigits[] = "0123456789abcdef";
constexpr char base64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char base64UrlAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using ascii::hexValue;

using DecodeTable = std::array<signed char, 256>;

// Inverts an alphabet at compile time: the entry for a character is its 6-bit value, or -1 when it
// is not in the alphabet. The -1 fill is needed because 0 is a valid value, that of 'A'.
constexpr DecodeTable makeDecodeTable(const char* alphabet) {
    DecodeTable table{};
    for (auto& entry : table) {
        entry = -1;
    }
    for (int i = 0; i < 64; ++i) {
        // The cast keeps the index within 0 to 255 where plain char is signed; decode64 does the
        // same when it looks up.
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    }
    return table;
}

constexpr DecodeTable base64Table = makeDecodeTable(base64Alphabet);
constexpr DecodeTable base64UrlTable = makeDecodeTable(base64UrlAlphabet);

std::string encode64(const std::uint8_t* data, std::size_t size, const char* alphabet, bool pad) {
    std::string out;
    // Rounds up to whole groups of four: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. Unpadded
    // output may need fewer.
    out.reserve((size + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        // Three bytes form one 24-bit number that is cut into four 6-bit digits: "Man" is
        // 0x4D616E, giving 19, 22, 5, 46 and so "TWFu".
        std::uint32_t n =
            (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8) | data[i + 2];
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    std::size_t rest = size - i;
    // One byte left over needs two digits, the second filled up with four zero bits: "M" (0x4D)
    // gives 19 and 16, so "TQ==" with padding.
    if (rest == 1) {
        std::uint32_t n = std::uint32_t(data[i]) << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        if (pad) {
            out += "==";
        }
    } else if (rest == 2) {
        // Two bytes left over need three digits, the last ending in two zero bits: "Ma" gives
        // "TWE=".
        std::uint32_t n = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        if (pad) {
            out += '=';
        }
    }
    return out;
}

// Decodes base64 digits with no padding. A length that leaves one digit over,
// or unused low bits that are not zero, is refused so that every byte string
// has exactly one accepted text.
std::optional<Bytes> decode64(std::string_view digits, const DecodeTable& table) {
    // A single leftover digit carries 6 bits, too few for a byte.
    if (digits.size() % 4 == 1) {
        return std::nullopt;
    }
    Bytes out;
    out.reserve(digits.size() / 4 * 3 + 2);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : digits) {
        int v = table[static_cast<unsigned char>(c)];
        if (v < 0) {
            return std::nullopt;
        }
        // Used-up bits are never cleared; they shift off the top of the unsigned buffer. At most
        // 12 bits are pending at a time, so nothing still needed is lost.
        buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
        }
    }
    // Checks the bits left after the last whole byte: "TQ" leaves 0000 and is accepted, while "TR"
    // would decode to the same byte but leaves 0001 and is refused.
    if ((buffer & ((1u << bits) - 1)) != 0) {
        return std::nullopt;
    }
    return out;
}

const std::uint8_t* bytePointer(std::string_view text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

}  // namespace

Bytes toBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string toString(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string hexEncode(const std::uint8_t* data, std::size_t size) {
    std::string out;
    out.resize(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out[2 * i] = lowerHexDigits[data[i] >> 4];
        out[2 * i + 1] = lowerHexDigits[data[i] & 0x0F];
    }
    return out;
}

std::string hexEncode(const Bytes& bytes) { return hexEncode(bytes.data(), bytes.size()); }

std::string hexEncode(std::string_view bytes) {
    return hexEncode(bytePointer(bytes), bytes.size());
}

std::optional<Bytes> hexDecode(std::string_view text) {
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = hexValue(text[i]);
        int low = hexValue(text[i + 1]);
        // hexValue signals a character that is no digit with a negative value, so both halves are
        // checked before they are joined: "4D" gives (4 << 4) | 13 = 77.
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<std::uint8_t>((high << 4) | low));
    }
    return out;
}

bool isLowerHex(std::string_view text, std::size_t length) {
    if (text.size() != length) {
        return false;
    }
    for (char c : text) {
        if (!ascii::isLowerHexDigit(c)) {
            return false;
        }
    }
    return true;
}

std::string base64Encode(const Bytes& bytes) {
    return encode64(bytes.data(), bytes.size(), base64Alphabet, true);
}

std::string base64Encode(std::string_view bytes) {
    return encode64(bytePointer(bytes), bytes.size(), base64Alphabet, true);
}

std::optional<Bytes> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    // At most two "=" can be padding. The size test ends the loop on empty text, which decodes to
    // no bytes.
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    // Any "=" left in the digits (a third one, or one in the middle) is refused
    // by the alphabet check.
    return decode64(text.substr(0, text.size() - padding), base64Table);
}

std::string base64UrlEncode(const Bytes& bytes) {
    return encode64(bytes.data(), bytes.size(), base64UrlAlphabet, false);
}

std::string base64UrlEncode(std::string_view bytes) {
    return encode64(bytePointer(bytes), bytes.size(), base64UrlAlphabet, false);
}

// "TQ" and "TQ==" both decode to the same byte, but "TQ=" is refused because its length of 3 is
// not a multiple of four.
std::optional<Bytes> base64UrlDecode(std::string_view text) {
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    // Padding, when present, must complete the last group of four.
    if (padding > 0 && text.size() % 4 != 0) {
        return std::nullopt;
    }
    return decode64(text.substr(0, text.size() - padding), base64UrlTable);
}

}  // namespace tovren

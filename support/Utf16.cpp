/*
 * Counts the UTF-16 units that UTF-8 text would need without converting it: utf16Length walks the
 * bytes and sequenceLength tells it how far each step goes.
 */
#include "support/Utf16.h"

#include <cstdint>

namespace tovren::text {

namespace {

// Length of the well-formed UTF-8 sequence at `at`, or 0 when it is not one.
std::size_t sequenceLength(std::string_view text, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    std::uint8_t lead = byte(at);
    std::size_t length = 0;
    // These bounds apply to the second byte alone. Some leads narrow them to shut out overlong
    // forms, surrogates and values above U+10FFFF.
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead < 0x80) {
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() - at < length) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    }
    return length;
}

}  // namespace

std::size_t utf16Length(std::string_view utf8) {
    std::size_t units = 0;
    std::size_t at = 0;
    while (at < utf8.size()) {
        std::size_t length = sequenceLength(utf8, at);
        if (length == 0) {
            units += 1;
            // Advancing a single byte lets a good character after a broken start still count:
            // "\xE2" followed by "A" gives 2.
            at += 1;
        } else {
            units += length == 4 ? 2 : 1;
            at += length;
        }
    }
    return units;
}

}  // namespace tovren::text

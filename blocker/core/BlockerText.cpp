/*
 * Compares texts by canonical equivalence and screens names for characters that are invisible or
 * steer the text's direction.
 */
#include "blocker/core/BlockerText.h"

#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "support/Ascii.h"
#include "support/Text.h"

namespace tovren::blockertext {

bool sameText(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // Normalization leaves ASCII unchanged, so two ASCII texts whose bytes differ cannot be
    // equivalent.
    if (ascii::isAscii(a) && ascii::isAscii(b)) return false;
    return text::canonicallyEqual(a, b);
}

namespace {

bool isBidiMark(UChar32 c) {
    return c == 0x200E || c == 0x200F || c == 0x061C || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

bool hasForbiddenNameCharacter(std::string_view utf8) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const auto length = static_cast<std::int32_t>(utf8.size());
    std::int32_t at = 0;
    while (at < length) {
        UChar32 c = 0;
        // U8_NEXT moves `at` past the sequence it reads and sets a negative value when the bytes
        // are ill-formed, so the loop always advances.
        U8_NEXT(bytes, at, length, c);
        if (c < 0) return true;
        auto type = u_charType(c);
        if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || isBidiMark(c)) return true;
    }
    return false;
}

}  // namespace tovren::blockertext

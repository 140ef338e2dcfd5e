#include "support/Text.h"
#include "support/Ascii.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace tovren::text {

namespace {

struct Decoded {
    char32_t codePoint;  // meaningful only when valid
    std::size_t length;  // bytes consumed: the sequence, or the ill-formed part
    bool valid;
};

bool inRange(unsigned char byte, unsigned char low, unsigned char high) {
    return byte >= low && byte <= high;
}

// Decodes one UTF-8 sequence at text[i] (i < size). An ill-formed sequence
// consumes its maximal well-formed prefix (at least one byte), the usual
// Unicode practice for replacing bad input.
Decoded decodeAt(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        return {b0, 1, true};
    }
    std::size_t trailCount;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    char32_t cp;
    if (inRange(b0, 0xC2, 0xDF)) {
        trailCount = 1;
        cp = b0 & 0x1F;
    } else if (inRange(b0, 0xE0, 0xEF)) {
        trailCount = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) {
            low = 0xA0;  // no overlong forms
        } else if (b0 == 0xED) {
            high = 0x9F;  // no surrogates
        }
    } else if (inRange(b0, 0xF0, 0xF4)) {
        trailCount = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) {
            low = 0x90;  // no overlong forms
        } else if (b0 == 0xF4) {
            high = 0x8F;  // nothing above U+10FFFF
        }
    } else {
        return {0, 1, false};
    }
    for (std::size_t k = 1; k <= trailCount; ++k) {
        if (i + k >= text.size() || !inRange(byte(i + k), low, high)) {
            return {0, k, false};
        }
        cp = (cp << 6) | (byte(i + k) & 0x3F);
        low = 0x80;
        high = 0xBF;
    }
    return {cp, trailCount + 1, true};
}

using ascii::isAscii;

// The character break iterator is costly to make, so each thread keeps one.
icu::BreakIterator* characterBreaker() {
    thread_local std::unique_ptr<icu::BreakIterator> breaker = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) {
            made.reset();
        }
        return made;
    }();
    return breaker.get();
}

std::size_t clusterCount(std::string_view validUtf8) {
    if (validUtf8.empty()) {
        return 0;
    }
    const icu::UnicodeString utf16 = icu::UnicodeString::fromUTF8(
        icu::StringPiece(validUtf8.data(), static_cast<int32_t>(validUtf8.size())));
    icu::BreakIterator* breaker = characterBreaker();
    if (breaker == nullptr) {
        // Without ICU's data the best remaining measure is code points.
        return static_cast<std::size_t>(utf16.countChar32());
    }
    breaker->setText(utf16);
    std::size_t count = 0;
    breaker->first();
    while (breaker->next() != icu::BreakIterator::DONE) {
        ++count;
    }
    return count;
}

bool isSpaceOrTab(char32_t cp) {
    return cp == 0x09 || u_charType(static_cast<UChar32>(cp)) == U_SPACE_SEPARATOR;
}

bool isLineBreak(char32_t cp) {
    return (cp >= 0x0A && cp <= 0x0D) || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

template <typename Predicate>
std::string trimWith(std::string_view text, Predicate inSet) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        Decoded d = decodeAt(text, begin);
        if (!d.valid || !inSet(d.codePoint)) {
            break;
        }
        begin += d.length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back over at most three continuation bytes to the lead byte,
        // then accept the code point only when it ends exactly at `end`.
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        Decoded d = decodeAt(text, start);
        if (!d.valid || start + d.length != end || !inSet(d.codePoint)) {
            break;
        }
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

}  // namespace

std::size_t characterCount(std::string_view utf8) {
    if (isAscii(utf8)) {
        // In ASCII only CR LF joins two code points into one character.
        std::size_t pairs = 0;
        for (std::size_t i = 1; i < utf8.size(); ++i) {
            pairs += (utf8[i - 1] == '\r' && utf8[i] == '\n') ? 1 : 0;
        }
        return utf8.size() - pairs;
    }
    // Valid stretches are segmented by ICU; every byte of an ill-formed
    // sequence counts as one character of its own.
    std::size_t count = 0;
    std::size_t runStart = 0;
    std::size_t i = 0;
    while (i < utf8.size()) {
        Decoded d = decodeAt(utf8, i);
        if (d.valid) {
            i += d.length;
            continue;
        }
        count += clusterCount(utf8.substr(runStart, i - runStart));
        count += d.length;
        i += d.length;
        runStart = i;
    }
    count += clusterCount(utf8.substr(runStart));
    return count;
}

std::string trimSpacesAndTabs(std::string_view utf8) { return trimWith(utf8, isSpaceOrTab); }

std::string trimLineBreaks(std::string_view utf8) { return trimWith(utf8, isLineBreak); }

std::string trimWhitespaceAndLineBreaks(std::string_view utf8) {
    return trimWith(utf8, [](char32_t cp) { return isSpaceOrTab(cp) || isLineBreak(cp); });
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) {
        return true;
    }
    auto na = nfc(a);
    auto nb = nfc(b);
    return na && nb && *na == *nb;
}

std::optional<std::string> nfc(std::string_view utf8) {
    if (isAscii(utf8)) {
        return std::string(utf8);
    }
    if (!isValidUtf8(utf8)) {
        return std::nullopt;
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    const icu::UnicodeString source = icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    const icu::UnicodeString normalized = normalizer->normalize(source, status);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    std::string out;
    normalized.toUTF8String(out);
    return out;
}

bool isValidUtf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        Decoded d = decodeAt(bytes, i);
        if (!d.valid) {
            return false;
        }
        i += d.length;
    }
    return true;
}

}  // namespace tovren::text

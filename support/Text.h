#pragma once
// Text measured and trimmed as a person reads it (ICU).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tovren::text {

// The number of user-perceived characters (extended grapheme clusters) in
// UTF-8 text: an emoji with skin-tone modifiers or a ZWJ family is one.
// Invalid UTF-8 counts each bad byte as one character.
std::size_t characterCount(std::string_view utf8);

// The three trim sets.
// Spaces and tabs: U+0009 and every Unicode space separator (Zs).
std::string trimSpacesAndTabs(std::string_view utf8);
// Line breaks: U+000A to U+000D, U+0085, U+2028, U+2029.
std::string trimLineBreaks(std::string_view utf8);
// White space and line breaks: the union of the two sets above.
std::string trimWhitespaceAndLineBreaks(std::string_view utf8);

// Canonical equivalence: compares the NFC forms of the two texts.
bool canonicallyEqual(std::string_view a, std::string_view b);
// The NFC form; nullopt for invalid UTF-8.
std::optional<std::string> nfc(std::string_view utf8);

bool isValidUtf8(std::string_view bytes);

}  // namespace tovren::text

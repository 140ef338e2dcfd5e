#pragma once
// Text rules shared by the blocking engine's records.
#include <string>
#include <string_view>

namespace tovren::blockertext {

// Texts are equal when they are canonically equivalent (NFC forms equal), as
// the page's texts compare; the common all-ASCII case costs a byte compare.
bool sameText(std::string_view a, std::string_view b);

// True when the text holds a control or format character (general categories
// Cc and Cf), one of the bidirectional marks, or a byte that is not UTF-8.
bool hasForbiddenNameCharacter(std::string_view utf8);

}  // namespace tovren::blockertext

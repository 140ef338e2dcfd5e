#pragma once
// Cutting text after a number of user-perceived characters (ICU).
#include <cstddef>
#include <string>
#include <string_view>

namespace tovren::text {

// The first `count` user-perceived characters (extended grapheme clusters) of
// UTF-8 text, cut only between whole clusters; the whole text when it has no
// more. Ill-formed UTF-8 is kept byte for byte.
std::string prefixCharacters(std::string_view utf8, std::size_t count);

}  // namespace tovren::text

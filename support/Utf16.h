#pragma once
// Text lengths as UTF-16 code units, the unit some stored formats and page
// limits are counted in.
#include <cstddef>
#include <string_view>

namespace tovren::text {

// The number of UTF-16 code units of UTF-8 text: one per code point below
// U+10000, two above. A byte that does not start a well-formed sequence counts
// as one unit (it would read as U+FFFD).
std::size_t utf16Length(std::string_view utf8);

}  // namespace tovren::text

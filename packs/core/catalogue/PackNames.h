#pragma once
// The three text rules for every name and digest the pack machinery reads
// from a catalogue, a build file, a folder on disk or a local route.
#include <string_view>

namespace tovren::PackNames {

// 1 to 64 characters: a lower-case ASCII letter or digit, then lower-case
// letters, digits or hyphens ("^[a-z0-9][a-z0-9-]*$").
bool isSlug(std::string_view text);
// Exactly `count` characters of 0-9 and a-f; never upper case.
bool isHex(std::string_view text, long long count);
// 1 to 128 characters: an ASCII letter or digit, then letters, digits, dots,
// underscores or hyphens. No separator, never a leading dot.
bool isFile(std::string_view text);

}  // namespace tovren::PackNames

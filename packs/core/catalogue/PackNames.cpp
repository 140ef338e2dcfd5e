/*
 * Checks names and digests against fixed ASCII ranges, so the answer does not depend on the
 * locale.
 */
#include "packs/core/catalogue/PackNames.h"

namespace tovren::PackNames {

namespace {

bool isLowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool isAsciiAlnum(char c) { return isLowerOrDigit(c) || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool isSlug(std::string_view text) {
    // The first character is tested apart because the loop also admits hyphens: "a-" passes, "-a"
    // does not.
    if (text.empty() || text.size() > 64 || !isLowerOrDigit(text.front())) return false;
    for (char c : text) {
        if (!isLowerOrDigit(c) && c != '-') return false;
    }
    return true;
}

bool isHex(std::string_view text, long long count) {
    // A count below 1 fails, so empty text is never accepted as hex.
    if (count < 1 || static_cast<long long>(text.size()) != count) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool isFile(std::string_view text) {
    // The rule for the first character is what shuts out "." and "..".
    if (text.empty() || text.size() > 128 || !isAsciiAlnum(text.front())) return false;
    for (char c : text) {
        if (!isAsciiAlnum(c) && c != '.' && c != '_' && c != '-') return false;
    }
    return true;
}

}  // namespace tovren::PackNames

/*
 * Maps, compares and trims text byte by byte with the header's ASCII rules, whatever the locale.
 * The case functions return new strings, while the trimming ones return views into the caller's
 * text, which must outlive them.
 */
#include "support/Ascii.h"

namespace tovren::ascii {

std::string lowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = toLower(c);
    return out;
}

std::string uppercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = toUpper(c);
    return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (toLower(a[i]) != toLower(b[i])) return false;
    }
    return true;
}

bool isAscii(std::string_view text) {
    for (char c : text) {
        // A plain char may be signed: 0xC3 would then be negative and pass as ASCII without the
        // cast.
        if (static_cast<unsigned char>(c) > 0x7F) return false;
    }
    return true;
}

namespace {

std::string_view trimmedOf(std::string_view text, std::string_view set) {
    const std::size_t first = text.find_first_not_of(set);
    if (first == std::string_view::npos) return text.substr(text.size());
    // For " ab " the first kept index is 1 and the last is 2, so the length is 2 - 1 + 1 = 2.
    return text.substr(first, text.find_last_not_of(set) - first + 1);
}

}  // namespace

std::string_view trimSpacesAndTabs(std::string_view text) { return trimmedOf(text, " \t"); }

std::string_view trimWhitespace(std::string_view text) { return trimmedOf(text, " \t\r\n"); }

}  // namespace tovren::ascii

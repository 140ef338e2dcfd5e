#pragma once
// ASCII character classes and case mapping. Protocol texts (header names,
// host names, methods, tokens, hexadecimal digits) are compared and folded by
// these rules, never by the locale's.
#include <string>
#include <string_view>

namespace tovren::ascii {

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool isLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool isAlpha(char c) { return isUpper(c) || isLower(c); }
constexpr bool isAlphanumeric(char c) { return isAlpha(c) || isDigit(c); }
constexpr bool isHexDigit(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr bool isLowerHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }

// The value of a hexadecimal digit of either case; -1 for any other byte.
constexpr int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Only A-Z and a-z change; every other byte, UTF-8 included, is kept.
constexpr char toLower(char c) { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char toUpper(char c) { return isLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

std::string lowercased(std::string_view text);
std::string uppercased(std::string_view text);

// Equal once A-Z are folded to a-z.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// No byte above 0x7F.
bool isAscii(std::string_view text);

// The text without the spaces and tabs at either end.
std::string_view trimSpacesAndTabs(std::string_view text);
// The text without the spaces, tabs, carriage returns and line feeds at
// either end: a header value as a protocol line carries it.
std::string_view trimWhitespace(std::string_view text);

}  // namespace tovren::ascii

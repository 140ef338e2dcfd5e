#pragma once
// Hexadecimal and base64 text forms of byte strings.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovren {

using Bytes = std::vector<std::uint8_t>;

Bytes toBytes(std::string_view text);
std::string toString(const Bytes& bytes);

// Lower-case hexadecimal, two digits per byte in byte order.
std::string hexEncode(const std::uint8_t* data, std::size_t size);
std::string hexEncode(const Bytes& bytes);
std::string hexEncode(std::string_view bytes);
// Accepts upper- and lower-case digits; an odd length or another character
// answers nullopt.
std::optional<Bytes> hexDecode(std::string_view text);
// True when text is exactly `length` lower-case hexadecimal digits.
bool isLowerHex(std::string_view text, std::size_t length);

// Standard base64 with padding (RFC 4648 section 4).
std::string base64Encode(const Bytes& bytes);
std::string base64Encode(std::string_view bytes);
// Strict: padding required where the length needs it, no white space.
std::optional<Bytes> base64Decode(std::string_view text);

// base64url without padding (RFC 4648 section 5).
std::string base64UrlEncode(const Bytes& bytes);
std::string base64UrlEncode(std::string_view bytes);
// Accepts the text with or without trailing padding; any other character
// answers nullopt.
std::optional<Bytes> base64UrlDecode(std::string_view text);

}  // namespace tovren

#pragma once
// Secure random bytes, identifiers, digests and the constant-time comparison
// used for every secret, token and proof.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/Encoding.h"

namespace tovren {

// `count` bytes from getrandom(2); nullopt when the generator fails.
std::optional<Bytes> secureRandomBytes(std::size_t count);

// `byteCount` random bytes as lower-case hexadecimal (2 * byteCount
// characters); the empty text when the generator fails.
std::string randomHex(std::size_t byteCount);

// A random (version 4) UUID in its canonical upper-case text form,
// 8-4-4-4-12 hexadecimal digits, for example
// "E621E1F8-C36C-495A-93FC-0C247A3E6E5F". Throws std::system_error when the
// generator fails.
std::string makeUuid();

// Whether the text reads as a UUID: 8-4-4-4-12 hexadecimal digits of either
// case, nothing around them.
bool isUuidText(std::string_view text);

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::string_view data);
Digest sha256(const Bytes& data);
Digest hmacSha256(std::string_view key, std::string_view data);

// SHA-256 fed piece by piece, for data too large to hold at once.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    void update(const void* data, std::size_t size);
    void update(std::string_view data) { update(data.data(), data.size()); }
    // The digest of everything fed so far; the stream is spent afterwards.
    Digest finish();

private:
    void* context_;  // EVP_MD_CTX
};

// Ed25519 (RFC 8032) verification of `signature` over `message` with a raw
// 32-byte public key. False for a key or signature of the wrong length, a
// key that is no curve point, or a signature that does not hold.
bool ed25519Verify(const Bytes& publicKey, std::string_view message, const Bytes& signature);
Digest hmacSha256(const Bytes& key, std::string_view data);

// Compares the UTF-8 bytes of two texts without stopping at the first
// difference: the work depends only on the longer length. Texts of different
// lengths are unequal; two empty texts are equal.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace tovren

/*
 * Draws random bytes from the kernel and turns them into hex or UUID text, and computes SHA-256,
 * HMAC-SHA256 and Ed25519 results through OpenSSL. The digest overloads only unpack their argument
 * and share one helper per algorithm. Sha256Stream instead keeps an OpenSSL context from
 * construction to destruction, fed by update and closed by finish. A failing random source gives
 * nullopt or empty text, except in makeUuid, which throws as the digests do.
 */
#include "support/Crypto.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

namespace tovren {

namespace {

// getrandom may deliver fewer bytes than asked, so each pass requests only the remainder. On
// false, errno still holds the reason, which makeUuid puts into its exception.
bool fillRandom(std::uint8_t* out, std::size_t count) {
    std::size_t filled = 0;
    while (filled < count) {
        ssize_t got = ::getrandom(out + filled, count - filled, 0);
        if (got < 0) {
            // A signal interrupted the call before it delivered anything; the same request is
            // simply repeated.
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        filled += static_cast<std::size_t>(got);
    }
    return true;
}

Digest sha256Of(const void* data, std::size_t size) {
    Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(data, size, digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        throw std::runtime_error("SHA-256 failed");
    }
    return digest;
}

Digest hmacOf(const void* key, std::size_t keySize, std::string_view data) {
    // OpenSSL treats a null key as "no key"; an empty key still needs a pointer.
    static const std::uint8_t emptyKey = 0;
    Digest digest{};
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), keySize == 0 ? &emptyKey : key, static_cast<int>(keySize),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data(),
             &length) == nullptr ||
        length != digest.size()) {
        throw std::runtime_error("HMAC-SHA256 failed");
    }
    return digest;
}

}  // namespace

std::optional<Bytes> secureRandomBytes(std::size_t count) {
    Bytes bytes(count);
    if (!fillRandom(bytes.data(), count)) {
        return std::nullopt;
    }
    return bytes;
}

std::string randomHex(std::size_t byteCount) {
    auto bytes = secureRandomBytes(byteCount);
    if (!bytes) {
        // A byteCount of 0 also gives the empty text, so only for larger counts does empty mean
        // failure.
        return {};
    }
    return hexEncode(*bytes);
}

bool isUuidText(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // The dashes follow from the groups 8-4-4-4-12: 8, then 8+1+4 = 13, then 18 and 23.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

std::string makeUuid() {
    std::array<std::uint8_t, 16> b{};
    if (!fillRandom(b.data(), b.size())) {
        throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    // Six bits are fixed and the other 122 stay random: 0xAB in byte 6 becomes 0x4B, and 0xFF in
    // byte 8 becomes 0xBF.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        // A byte gives two digits, so the first group of 8 digits ends before byte 4, and the
        // later dashes fall before bytes 6, 8 and 10.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        text += digits[b[i] >> 4];
        text += digits[b[i] & 0x0F];
    }
    return text;
}

Digest sha256(std::string_view data) { return sha256Of(data.data(), data.size()); }

Digest sha256(const Bytes& data) { return sha256Of(data.data(), data.size()); }

Digest hmacSha256(std::string_view key, std::string_view data) {
    return hmacOf(key.data(), key.size(), data);
}

Digest hmacSha256(const Bytes& key, std::string_view data) {
    return hmacOf(key.data(), key.size(), data);
}

Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new()) {
    if (context_ == nullptr ||
        EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr) != 1) {
        // The destructor does not run when a constructor throws, so the context is released here.
        // Freeing a null context does nothing.
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
        throw std::runtime_error("SHA-256 failed");
    }
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Sha256Stream::update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data, size) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
}

Digest Sha256Stream::finish() {
    Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest.data(), &length) != 1 ||
        length != digest.size()) {
        throw std::runtime_error("SHA-256 failed");
    }
    return digest;
}

bool ed25519Verify(const Bytes& publicKey, std::string_view message, const Bytes& signature) {
    if (publicKey.size() != 32 || signature.size() != 64) {
        return false;
    }
    EVP_PKEY* key =
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size());
    if (key == nullptr) {
        return false;
    }
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // The chain stops at the first failing step and leaves false, so both frees below run whatever
    // happened. The digest argument is null because Ed25519 does its own hashing and takes the
    // whole message in one call.
    bool holds = context != nullptr &&
                 EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
                 EVP_DigestVerify(context, signature.data(), signature.size(),
                                  reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size()) == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    return holds;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
    const std::size_t la = a.size();
    const std::size_t lb = b.size();
    const std::size_t longer = la > lb ? la : lb;
    // Bytes past the end of the shorter text read as 0; a length difference
    // alone already makes d non-zero.
    std::size_t d = la ^ lb;
    for (std::size_t i = 0; i < longer; ++i) {
        unsigned char x = i < la ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < lb ? static_cast<unsigned char>(b[i]) : 0;
        // OR keeps every difference found: 'a' against 'c' sets 0x61 ^ 0x63 = 2, and equal bytes
        // later cannot clear it.
        d |= static_cast<std::size_t>(x ^ y);
    }
    return d == 0;
}

}  // namespace tovren

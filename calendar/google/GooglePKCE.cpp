/*
 * Produces the URL-ready random texts and hashes for a sign-in: the verifier is kept for the code
 * exchange, its challenge goes into the authorization URL.
 */
#include "calendar/google/GooglePKCE.h"

#include <cstdlib>

#include "support/Crypto.h"
#include "support/Encoding.h"
#include "support/Log.h"

namespace tovren::google::GooglePKCE {

std::string randomURLSafe(std::size_t bytes) {
    auto random = secureRandomBytes(bytes);
    if (!random) {
        logLine("google: the system random source failed; stopping");
        std::abort();
    }
    return base64UrlEncode(*random);
}

std::string verifier() { return randomURLSafe(48); }

std::string challenge(std::string_view verifier) {
    const Digest digest = sha256(verifier);
    // The 32 raw digest bytes are encoded, not their hex form.
    return base64UrlEncode(
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace tovren::google::GooglePKCE

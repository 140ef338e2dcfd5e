#pragma once
// PKCE (RFC 7636, S256) values and random state texts for the sign-in.
#include <cstddef>
#include <string>
#include <string_view>

namespace tovren::google::GooglePKCE {

// `bytes` secure random bytes in base64url without padding. Aborts when the
// system's random source fails: no sign-in can be made safely without it.
std::string randomURLSafe(std::size_t bytes);
// 48 random bytes: 64 characters.
std::string verifier();
// base64url(SHA-256(verifier)): 43 characters.
std::string challenge(std::string_view verifier);

}  // namespace tovren::google::GooglePKCE

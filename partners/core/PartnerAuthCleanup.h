#pragma once
// The launch decision about the page's own stored sign-in tokens: when the
// application holds no partner session, a user script clears the hosted
// authentication service's tokens from the page's local storage, so the page
// starts signed out instead of half signed in.
#include <string_view>

namespace tovren {

class PartnerSessionStore;

namespace PartnerAuthCleanup {

enum class LaunchState { stored, missing, unavailable };

// Reads the store once; a failing read is `unavailable`.
LaunchState launchState(PartnerSessionStore& store);

// Walks the local storage keys from the last index down (indexes stay valid
// while keys go) and removes the auth-token keys; any error, such as storage
// denied to the page, is ignored.
inline constexpr std::string_view script =
    "(function () {\n"
    "  try {\n"
    "    var storage = window.localStorage;\n"
    "    var pattern = /^sb-[a-z0-9-]+-auth-token(?:-code-verifier)?$/;\n"
    "    for (var i = storage.length - 1; i >= 0; i--) {\n"
    "      var key = storage.key(i);\n"
    "      if (key !== null && (pattern.test(key) || key === \"supabase.auth.token\")) {\n"
    "        storage.removeItem(key);\n"
    "      }\n"
    "    }\n"
    "  } catch (e) {}\n"
    "})();\n";

// The line written to standard error when the store cannot be read at launch.
inline constexpr std::string_view unavailableLine =
    "Partner keychain unavailable; identity stays closed\n";

}  // namespace PartnerAuthCleanup
}  // namespace tovren

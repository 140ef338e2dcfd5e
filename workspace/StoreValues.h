#pragma once
// Workspace-specific readers over the store's JSON records; the general
// lenient lookups are support/JsonFields.h.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "workspace/LocalStoreError.h"
#include "support/Json.h"
#include "support/JsonFields.h"

namespace tovren::store {

// Index of the first element of `tasks` that is an object whose "id" is the
// string `id`; elements without a string id are skipped.
std::optional<std::size_t> findTask(const Json& tasks, std::string_view id);

// The whole text is `min` to `max` characters of A-Z, a-z, 0-9, "_" and "-".
bool matchesIdPattern(std::string_view text, std::size_t min, std::size_t max);

// "claude" or "codex".
bool isEngine(const Json* value);

// now - at, or nullopt when the difference leaves the 64-bit range.
std::optional<std::int64_t> elapsedMillis(std::int64_t now, std::int64_t at);

// Ids the store makes: the first 12 hexadecimal digits of a random UUID, in
// lower case.
std::string newShortId();

// The failure for a value the JSON writer refused: bodyTooDeep when it nests
// deeper than the reader accepts, else invalidWorkspace.
LocalStoreError unwritable(const Json& value);

// Empty object / array helpers used when a stored member has the wrong type.
Json objectOrEmpty(const Json* value);

}  // namespace tovren::store

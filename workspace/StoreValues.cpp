/*
 * Small helpers the workspace operations share for finding a task by id, checking ids and engine
 * names, subtracting times, making ids and choosing which error to raise; they hold no state and
 * write to no document.
 */
#include "workspace/StoreValues.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "support/Ascii.h"
#include "support/Crypto.h"

namespace tovren::store {

std::optional<std::size_t> findTask(const Json& tasks, std::string_view id) {
    if (!tasks.is_array()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        // The pointer is tested before the comparison, so an element whose id is absent or not a
        // string is passed over.
        if (const std::string* taskId = json::stringOf(json::member(tasks[i], "id"));
            taskId && *taskId == id) {
            return i;
        }
    }
    return std::nullopt;
}

bool matchesIdPattern(std::string_view text, std::size_t min, std::size_t max) {
    if (text.size() < min || text.size() > max) {
        return false;
    }
    for (char c : text) {
        if (!ascii::isAlphanumeric(c) && c != '_' && c != '-') {
            return false;
        }
    }
    return true;
}

bool isEngine(const Json* value) {
    return json::isString(value, "claude") || json::isString(value, "codex");
}

std::optional<std::int64_t> elapsedMillis(std::int64_t now, std::int64_t at) {
    std::int64_t difference = 0;
    // Overflow in a plain signed subtraction is undefined, so the builtin reports it instead: the
    // largest 64-bit value minus -1 gives nullopt.
    if (__builtin_sub_overflow(now, at, &difference)) {
        return std::nullopt;
    }
    return difference;
}

std::string newShortId() {
    std::string id;
    id.reserve(12);
    for (char c : makeUuid()) {
        if (c == '-') {
            continue;
        }
        id += ascii::toLower(c);
        // Twelve digits are the UUID's first two groups without the dash: "123E4567-E89B-..."
        // becomes "123e4567e89b".
        if (id.size() == 12) {
            break;
        }
    }
    return id;
}

LocalStoreError unwritable(const Json& value) {
    return LocalStoreError(json::nestingDepth(value) > json::maxNestingDepth
                               ? LocalStoreError::Case::bodyTooDeep
                               : LocalStoreError::Case::invalidWorkspace);
}

Json objectOrEmpty(const Json* value) {
    return json::isObject(value) ? *value : Json::object();
}

}  // namespace tovren::store

/*
 * Keeps one token record per vendor in a map; each operation takes the same mutex, so calls from
 * different threads run one at a time.
 */
#include "health/QAHealthTokenStore.h"

namespace tovren {

std::optional<HealthTokens> QAHealthTokenStore::read(const std::string& vendor) {
    std::lock_guard guard(lock_);
    auto it = values_.find(vendor);
    if (it == values_.end()) return std::nullopt;
    // Copied out while the guard still holds the lock.
    return it->second;
}

void QAHealthTokenStore::write(const std::string& vendor, const HealthTokens& tokens) {
    std::lock_guard guard(lock_);
    values_[vendor] = tokens;
}

void QAHealthTokenStore::remove(const std::string& vendor) {
    std::lock_guard guard(lock_);
    values_.erase(vendor);
}

}  // namespace tovren

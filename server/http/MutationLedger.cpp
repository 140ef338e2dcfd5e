/*
 * Keeps answers in a hash map for lookup and their keys in a list ordered by use, both guarded by
 * one mutex. Each slot holds its key's list position, so a hit moves to the back without a search.
 * Eviction takes from the front.
 */
#include "server/http/MutationLedger.h"

#include <nlohmann/json.hpp>

namespace tovren {

MutationLedger::MutationLedger(std::size_t capacity) : capacity_(capacity) {}

std::string MutationLedger::key(std::string_view user, std::string_view mutationId) {
    std::string out;
    out.reserve(user.size() + 1 + mutationId.size());
    out += user;
    out += '|';
    out += mutationId;
    return out;
}

std::optional<MutationLedger::Entry> MutationLedger::recorded(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(key);
    if (found == entries_.end()) return std::nullopt;
    order_.splice(order_.end(), order_, found->second.place);
    return found->second.entry;
}

void MutationLedger::record(const std::string& key, int status, std::optional<Json> body) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(key);
    if (found != entries_.end()) {
        found->second.entry = Entry{status, std::move(body)};
        order_.splice(order_.end(), order_, found->second.place);
    } else {
        // The list node must exist first, since the slot stores an iterator to it.
        order_.push_back(key);
        entries_.emplace(key, Slot{Entry{status, std::move(body)}, std::prev(order_.end())});
    }
    while (order_.size() > capacity_) {
        // The map entry goes first because its key is read from the list node.
        entries_.erase(order_.front());
        order_.pop_front();
    }
}

std::size_t MutationLedger::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace tovren

#pragma once
// The in-memory ledger of successful replayable writes: a repeat of the same
// mutation id for the same workspace gets the stored answer instead of
// running again. At most `capacity` entries, least recently used evicted
// first. Thread-safe.
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "support/JsonValue.h"

namespace tovren {

// The answer of a replayable write, as stored and replayed.
struct MutationAnswer {
    int status = 0;
    std::optional<JsonValue> body;  // none for an answer without a body (204)
};

class MutationLedger {
public:
    using Entry = MutationAnswer;

    static constexpr std::size_t defaultCapacity = 500;

    explicit MutationLedger(std::size_t capacity = defaultCapacity);

    // "<user>|<mutation id>".
    static std::string key(std::string_view user, std::string_view mutationId);

    // A copy of the stored entry, which becomes the most recently used.
    std::optional<Entry> recorded(const std::string& key);
    // Stores (or replaces) the entry as the most recently used, then evicts
    // the least recently used ones above capacity.
    void record(const std::string& key, int status, std::optional<Json> body);

    std::size_t size() const;
    std::size_t capacity() const { return capacity_; }

private:
    using Order = std::list<std::string>;  // least recently used first
    struct Slot {
        Entry entry;
        Order::iterator place;
    };

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    Order order_;
    std::unordered_map<std::string, Slot> entries_;
};

}  // namespace tovren

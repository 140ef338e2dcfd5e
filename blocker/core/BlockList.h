#pragma once
// The user's block list: blockable items and weekly windows.
#include <cstdint>
#include <string>
#include <vector>

namespace tovren {

// "app:" + an application id, or "site:" + a host name. The id is the item's
// identity everywhere (passes, blocked sets, the return window).
struct BlockItem {
    std::string id;
    std::string name;

    friend bool operator==(const BlockItem& a, const BlockItem& b);
};

// A weekly window: on each of `days` (1 = Monday ... 7 = Sunday) from minute
// `start` of the day to minute `end`; an `end` before `start` runs past
// midnight into the next day.
struct BlockWindow {
    std::string id;
    std::vector<std::int64_t> days;
    std::int64_t start = 0;
    std::int64_t end = 0;

    // Throws BlockerError(invalid) at the first rule that fails.
    void validate() const;

    friend bool operator==(const BlockWindow& a, const BlockWindow& b);
};

struct BlockList {
    bool on = false;
    std::vector<BlockItem> items;
    std::vector<BlockWindow> windows;
    std::int64_t rev = 0;

    static constexpr std::size_t maxItems = 200;
    static constexpr std::size_t maxWindows = 20;

    // Throws BlockerError(invalid) at the first rule that fails; `on` and
    // `rev` are not checked.
    void validate() const;

    friend bool operator==(const BlockList& a, const BlockList& b) = default;
};

}  // namespace tovren

#pragma once
// What the return card shows, the stage it is in and what its controls ask
// for.
#include <optional>
#include <string>

#include "blocker/core/BlockerDate.h"

namespace tovren {

struct BlockerReturnContent {
    std::string itemID;
    std::string itemName;
    // Only when the running focus session blocks this item.
    std::optional<std::string> taskTitle;
    // The end of the current schedule stretch, blocking this item or not.
    std::optional<BlockerDate> hoursUntil;
    bool continuousHours = false;
    // The end of a rest pass; only on a rest card.
    std::optional<BlockerDate> restUntil;
    // The one-time note about the first block; never on a rest card.
    bool firstBlockNote = false;

    friend bool operator==(const BlockerReturnContent&, const BlockerReturnContent&) = default;
};

struct BlockerReturnStage {
    enum class Kind { waiting, blocked, confirm, rest };

    Kind kind = Kind::blocked;
    // Seconds left of the pass wait; only for waiting.
    long seconds = 0;

    static BlockerReturnStage waiting(long seconds) { return {Kind::waiting, seconds}; }
    static BlockerReturnStage blocked() { return {Kind::blocked, 0}; }
    static BlockerReturnStage confirm() { return {Kind::confirm, 0}; }
    static BlockerReturnStage rest() { return {Kind::rest, 0}; }

    friend bool operator==(const BlockerReturnStage& a, const BlockerReturnStage& b) {
        return a.kind == b.kind && (a.kind != Kind::waiting || a.seconds == b.seconds);
    }
};

enum class BlockerReturnAction { back, requestPass, confirmPass, cancelPass, editList };

}  // namespace tovren

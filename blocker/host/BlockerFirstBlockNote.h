#pragma once
// The one-time note "You chose this in Tovren" on the first card: whether it
// was ever shown, and recording that it was.
#include <functional>
#include <memory>

namespace tovren {

class KeyValueSettings;

struct BlockerFirstBlockNote {
    std::function<bool()> shown;
    std::function<void()> markShown;

    // Kept as "blocker.firstBlockNoteShown" = "true" in the settings file; a
    // failed write leaves the note to show again on a later card.
    static BlockerFirstBlockNote inSettings(std::shared_ptr<KeyValueSettings> settings);
    // Kept in memory only (tests, runs without a settings file).
    static BlockerFirstBlockNote inMemory();
};

}  // namespace tovren

#pragma once
// The one-time note "You chose this in Tovren" on the first card: whether it
// was ever shown, and recording that it was.
#include <filesystem>
#include <functional>

namespace tovren {

struct BlockerFirstBlockNote {
    std::function<bool()> shown;
    std::function<void()> markShown;

    // Kept as a marker file; a file that cannot be written leaves the note to
    // show again on the next run.
    static BlockerFirstBlockNote inFile(std::filesystem::path file);
    // Kept in memory only (tests, runs without a data folder).
    static BlockerFirstBlockNote inMemory();
};

}  // namespace tovren

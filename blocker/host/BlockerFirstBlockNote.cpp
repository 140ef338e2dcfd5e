/*
 * Builds the two functions that read and record the note's flag, kept in the settings store or in
 * a bool on the heap.
 */
#include "blocker/host/BlockerFirstBlockNote.h"

#include "blocker/desktop/KeyValueSettings.h"

namespace tovren {

namespace {
constexpr const char* key = "blocker.firstBlockNoteShown";
}

BlockerFirstBlockNote BlockerFirstBlockNote::inSettings(
    std::shared_ptr<KeyValueSettings> settings) {
    return {[settings] { return settings->get(key) == "true"; },
            [settings] { settings->set(key, "true"); }};
}

BlockerFirstBlockNote BlockerFirstBlockNote::inMemory() {
    // Both functions hold this pointer, so copies of the note share one flag.
    auto shown = std::make_shared<bool>(false);
    return {[shown] { return *shown; }, [shown] { *shown = true; }};
}

}  // namespace tovren

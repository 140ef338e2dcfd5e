/*
 * Supplies the two functions that tell whether the first-block note was shown and record that it
 * was, backed by a marker file or by a flag in memory.
 */
#include "app/blocker-host/BlockerFirstBlockNote.h"

#include <memory>
#include <system_error>

#include "support/AtomicFile.h"
#include "support/Log.h"

namespace tovren {

BlockerFirstBlockNote BlockerFirstBlockNote::inFile(std::filesystem::path file) {
    auto path = std::make_shared<std::filesystem::path>(std::move(file));
    return {[path] {
                std::error_code ec;
                // A failed check reads as not shown, so the note may appear again but no exception
                // escapes.
                return std::filesystem::exists(*path, ec);
            },
            [path] {
                try {
                    std::filesystem::create_directories(path->parent_path());
                    atomicReplace(*path, "shown\n");
                } catch (const std::exception& e) {
                    logLine(std::string("blocker: first-block note not recorded: ") + e.what());
                }
            }};
}

BlockerFirstBlockNote BlockerFirstBlockNote::inMemory() {
    // Both functions, and copies of them, share this one flag.
    auto shown = std::make_shared<bool>(false);
    return {[shown] { return *shown; }, [shown] { *shown = true; }};
}

}  // namespace tovren

/*
 * Renames through the kernel's no-replace flag, so the check for a taken destination and the move
 * are one step that no other process can slip into.
 */
#include "platform/ItemMove.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <system_error>

namespace tovren {

void moveItem(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot move " + from.string() + " to " + to.string());
    }
}

}  // namespace tovren

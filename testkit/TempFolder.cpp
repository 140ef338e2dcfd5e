/*
 * Makes a uniquely named folder and, on destruction, removes it with its contents, retrying while
 * something remains.
 */
#include "testkit/TempFolder.h"

#include <stdlib.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace tovren::testkit {

namespace fs = std::filesystem;

void removeFolder(const fs::path& folder) {
    std::error_code ignored;
    for (int attempt = 0; attempt < 20; ++attempt) {
        // The error_code overload reports failure without throwing, which matters because the
        // destructor calls this.
        fs::remove_all(folder, ignored);
        if (!fs::exists(folder, ignored)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

TempFolder::TempFolder(const std::string& prefix) {
    // mkdtemp replaces the six X's in place, so pattern holds the real name afterwards.
    std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = pattern;
}

TempFolder::~TempFolder() {
    // A test may have taken permissions away to provoke a failure.
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    removeFolder(path_);
}

}  // namespace tovren::testkit

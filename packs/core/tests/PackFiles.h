/*
 * Moves whole files to and from disk as raw bytes, without newline translation, creating parent
 * folders on the way.
 */
#pragma once
// Temporary folders and whole-file helpers for the pack tests.
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "testkit/TempFolder.h"

namespace tovren::packtest {

using TempFolder = testkit::TempFolder;

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, just like an empty file.
inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace tovren::packtest

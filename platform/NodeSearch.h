#pragma once
// Where a node executable is looked for when the application runs Node.js
// itself: the one the settings name, the usual self-installed places, then
// the distribution's own /usr/bin/node.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovren::NodeSearch {

// The candidates in order: `nodeBin` when given and not empty,
// /opt/homebrew/bin/node, /usr/local/bin/node, <home>/.local/bin/node when a
// home folder is known, /usr/bin/node.
std::vector<std::filesystem::path> candidates(const std::optional<std::string>& nodeBin,
                                              const std::optional<std::filesystem::path>& home);

// The first candidate that is an executable regular file (links followed).
std::optional<std::filesystem::path> first(const std::vector<std::filesystem::path>& candidates);

// first(candidates(nodeBin, the user's home folder)).
std::optional<std::filesystem::path> find(const std::optional<std::string>& nodeBin);

}  // namespace tovren::NodeSearch

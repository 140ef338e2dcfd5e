#pragma once
// Header lookup in a parsed request or answer whose header names are stored
// lower-cased.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tovren {

// The value stored under `lowerCaseName` as it stands (not trimmed); nullopt
// when there is none.
std::optional<std::string_view> headerValue(const std::map<std::string, std::string>& headers,
                                            std::string_view lowerCaseName);

}  // namespace tovren

#pragma once
// The number rules of the pack JSON files.
#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace tovren::PackJson {

// A whole number: a JSON number (never a boolean), integral, of magnitude
// below 9e15; 2.0 counts as 2. Nothing for anything else, a null pointer
// included.
std::optional<std::int64_t> whole(const nlohmann::json* value);

// A JSON number (never a boolean) read as a signed 64-bit integer with any
// fraction cut off. Values that are not finite or lie outside the 64-bit
// range give nothing rather than an undefined conversion.
std::optional<std::int64_t> truncated(const nlohmann::json* value);

}  // namespace tovren::PackJson

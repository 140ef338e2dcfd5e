#pragma once
// JSON values and the two writers every module shares.
//
// Only the declarations of nlohmann's types come from here: a file that
// builds, reads or writes values includes <nlohmann/json.hpp> itself, so that
// the large header is compiled only where it is used.
//
// Values are nlohmann::json: objects keep their keys sorted, and booleans,
// integers and floating-point numbers stay distinct kinds, which the strict
// readers below rely on.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tovren {

using Json = nlohmann::json;

namespace json {

// The deepest nesting of arrays and objects the reader accepts and the
// writers write.
inline constexpr std::size_t maxNestingDepth = 512;

// How deeply arrays and objects nest in the value: 0 for a scalar, 1 for
// an array or object of scalars.
std::size_t nestingDepth(const Json& value);

// Parses one whole JSON text (RFC 8259, UTF-8, no comments, nothing after the
// value but white space). Any failure answers nullopt. A repeated key in an
// object keeps the later value; nesting deeper than 512 arrays or objects is
// refused.
std::optional<Json> parse(std::string_view text);

// As parse, but only a JSON object is accepted.
std::optional<Json> parseObject(std::string_view text);

// The compact writer of the local API: keys sorted, no spaces or line breaks,
// "/" written as "\/". Answers nullopt when the value cannot be written (for
// example a string that is not valid UTF-8, or nesting deeper than
// maxNestingDepth).
std::optional<std::string> compact(const Json& value);

// The writer of stored documents: keys sorted, two-space indentation,
// "/" written as "\/". Throws JsonWriteError when the value cannot be written.
std::string pretty(const Json& value);
// As pretty, but into `out`, whose content is replaced and whose storage is
// reused: for large documents written again and again. On a throw `out`
// holds unspecified text.
void prettyInto(const Json& value, std::string& out);
// The pretty text of `value` as it stands inside `levels` enclosing arrays
// and objects of a pretty text (its inner lines indented two spaces a level
// more, its nesting counted from there), appended to `out`. Throws
// JsonWriteError as pretty, leaving `out` as it was.
void prettyAppend(const Json& value, std::size_t levels, std::string& out);

struct JsonWriteError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Strict readers. Booleans are never numbers and numbers never booleans.

// A JSON boolean.
std::optional<bool> asBool(const Json& value);
// A JSON string.
std::optional<std::string> asString(const Json& value);
// Any JSON number (integer or floating point), as a double.
std::optional<double> asNumber(const Json& value);
// A JSON number written as an integer that fits in int64 (1, -5; not 1.0).
std::optional<std::int64_t> asInt64(const Json& value);
// A JSON number with an integral value that fits in int64, whether written as
// an integer or as a float with no fraction (1, 1.0, 1e3; not 1.5).
std::optional<std::int64_t> asIntegral(const Json& value);

// The member named key of an object, or nullptr when value is not an object
// or has no such member.
const Json* member(const Json& value, std::string_view key);

}  // namespace json
}  // namespace tovren

#include "support/Json.h"

#include <cmath>
#include <limits>
#include <vector>

namespace tovren::json {

namespace {

// Deeper nesting is refused before nlohmann sees it: its writer, copies and
// comparisons recurse once per level, so a small hostile body could otherwise
// exhaust a thread's stack long after it was parsed.
constexpr std::size_t maxNestingDepth = 512;

bool nestingWithinLimit(std::string_view text) {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (++depth > maxNestingDepth) {
                return false;
            }
            break;
        case ']':
        case '}':
            if (depth > 0) {
                --depth;
            }
            break;
        default:
            break;
        }
    }
    return true;
}

// JSON has no text for NaN or the infinities; nlohmann would write "null".
bool allNumbersFinite(const Json& value) {
    std::vector<const Json*> pending{&value};
    while (!pending.empty()) {
        const Json* current = pending.back();
        pending.pop_back();
        if (current->is_number_float()) {
            if (!std::isfinite(current->get<double>())) {
                return false;
            }
        } else if (current->is_structured()) {
            for (const auto& child : *current) {
                pending.push_back(&child);
            }
        }
    }
    return true;
}

// "/" occurs only inside strings in JSON output, so escaping it after the
// dump cannot touch anything else.
std::string escapeSolidus(std::string text) {
    std::size_t count = 0;
    for (char c : text) {
        count += c == '/' ? 1 : 0;
    }
    if (count == 0) {
        return text;
    }
    std::string out;
    out.reserve(text.size() + count);
    for (char c : text) {
        if (c == '/') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

}  // namespace

std::optional<Json> parse(std::string_view text) {
    if (!nestingWithinLimit(text)) {
        return std::nullopt;
    }
    // Strict mode refuses trailing content, comments are off, and the lexer
    // refuses ill-formed UTF-8 and lone surrogate escapes. An object with a
    // repeated key keeps the later value.
    Json value = Json::parse(text.begin(), text.end(), nullptr,
                             /*allow_exceptions=*/false, /*ignore_comments=*/false);
    if (value.is_discarded()) {
        return std::nullopt;
    }
    return value;
}

std::optional<Json> parseObject(std::string_view text) {
    auto value = parse(text);
    if (!value || !value->is_object()) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> compact(const Json& value) {
    if (!allNumbersFinite(value)) {
        return std::nullopt;
    }
    try {
        return escapeSolidus(value.dump(-1, ' ', false, Json::error_handler_t::strict));
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

std::string pretty(const Json& value) {
    if (!allNumbersFinite(value)) {
        throw JsonWriteError("JSON value holds a number that is not finite");
    }
    try {
        return escapeSolidus(value.dump(2, ' ', false, Json::error_handler_t::strict));
    } catch (const Json::exception& error) {
        throw JsonWriteError(error.what());
    }
}

std::optional<bool> asBool(const Json& value) {
    if (!value.is_boolean()) {
        return std::nullopt;
    }
    return value.get<bool>();
}

std::optional<std::string> asString(const Json& value) {
    if (!value.is_string()) {
        return std::nullopt;
    }
    return value.get<std::string>();
}

std::optional<double> asNumber(const Json& value) {
    if (value.is_number_unsigned()) {
        return static_cast<double>(value.get<std::uint64_t>());
    }
    if (value.is_number_integer()) {
        return static_cast<double>(value.get<std::int64_t>());
    }
    if (value.is_number_float()) {
        return value.get<double>();
    }
    return std::nullopt;
}

std::optional<std::int64_t> asInt64(const Json& value) {
    if (value.is_number_unsigned()) {
        // The parser stores every non-negative integer as unsigned.
        auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    return std::nullopt;
}

std::optional<std::int64_t> asIntegral(const Json& value) {
    if (value.is_number_integer()) {
        return asInt64(value);
    }
    if (!value.is_number_float()) {
        return std::nullopt;
    }
    double d = value.get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d) {
        return std::nullopt;
    }
    // -2^63 is exact in a double; 2^63 is the first value out of range.
    constexpr double low = -9223372036854775808.0;
    constexpr double high = 9223372036854775808.0;
    if (d < low || d >= high) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(d);
}

const Json* member(const Json& value, std::string_view key) {
    if (!value.is_object()) {
        return nullptr;
    }
    auto it = value.find(key);
    if (it == value.end()) {
        return nullptr;
    }
    return &*it;
}

}  // namespace tovren::json

#include "support/Json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace tovren::json {

namespace {

// Deeper nesting is refused before nlohmann sees it: its writer, copies and
// comparisons recurse once per level, so a small hostile body could otherwise
// exhaust a thread's stack long after it was parsed. The writers refuse it
// too, so nothing is ever written that cannot be read back.
constexpr std::size_t maxNestingDepth = json::maxNestingDepth;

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

// Growable text with a raw cursor: every write first asks for room, so the
// hot paths are plain stores and memcpy. The string grows by small steps
// within its capacity, so the zero fill of each step is still in cache when
// the text overwrites it.
class Output {
public:
    Output(std::string& text, std::size_t expected) : text_(text) {
        text_.clear();
        text_.reserve(expected);
        cursor_ = end_ = text_.data();
    }
    // Writes after what `text` holds already, growing by smaller steps: an
    // appended value is often short, and each step is zero-filled first.
    struct Append {};
    Output(std::string& text, Append) : text_(text), step_(1024) {
        cursor_ = end_ = text_.data() + text_.size();
    }

    // At least n bytes of room at the cursor.
    char* room(std::size_t n) {
        if (static_cast<std::size_t>(end_ - cursor_) < n) {
            grow(n);
        }
        return cursor_;
    }
    void advanceTo(char* position) { cursor_ = position; }
    void put(char c) {
        *room(1) = c;
        ++cursor_;
    }
    void put(std::string_view bytes) {
        std::memcpy(room(bytes.size()), bytes.data(), bytes.size());
        cursor_ += bytes.size();
    }
    // Cuts the text to what was written.
    void finish() { text_.resize(static_cast<std::size_t>(cursor_ - text_.data())); }

private:
    void grow(std::size_t n) {
        const auto used = static_cast<std::size_t>(cursor_ - text_.data());
        text_.resize(used + std::max(n, step_));
        cursor_ = text_.data() + used;
        end_ = text_.data() + text_.size();
    }

    std::string& text_;
    std::size_t step_ = 16 * 1024;
    char* cursor_ = nullptr;
    char* end_ = nullptr;
};

// The writer behind compact and pretty. One pass over the value: keys come
// sorted from the object map, strings are escaped as nlohmann escapes them
// (short forms for \b \t \n \f \r \" \\, \u00xx for other control characters,
// UTF-8 kept as it is) with "/" also written "\/", and numbers are written
// as nlohmann writes them (integers in decimal, doubles in its shortest
// round-trip form). NaN and the infinities have no JSON text and are refused,
// as is a string that is not valid UTF-8.
class Writer {
public:
    struct Failure {
        std::string message;
    };

    // pretty: a line per member and element, indented two spaces a level.
    // depth: the arrays and objects around the value, for the nesting limit.
    Writer(Output& out, bool pretty, std::size_t depth = 0)
        : out_(out), pretty_(pretty), depth_(depth) {}

    void value(const Json& value, std::size_t indent) {
        switch (value.type()) {
            case Json::value_t::object: {
                Level level(*this);
                object(*value.get_ptr<const Json::object_t*>(), indent);
                return;
            }
            case Json::value_t::array: {
                Level level(*this);
                array(*value.get_ptr<const Json::array_t*>(), indent);
                return;
            }
            case Json::value_t::string:
                quoted(*value.get_ptr<const std::string*>());
                return;
            case Json::value_t::boolean:
                out_.put(*value.get_ptr<const bool*>() ? std::string_view("true")
                                                       : std::string_view("false"));
                return;
            case Json::value_t::number_integer:
                integer(*value.get_ptr<const std::int64_t*>());
                return;
            case Json::value_t::number_unsigned:
                integer(*value.get_ptr<const std::uint64_t*>());
                return;
            case Json::value_t::number_float:
                floating(*value.get_ptr<const double*>());
                return;
            case Json::value_t::null:
                out_.put("null");
                return;
            case Json::value_t::binary:
                binary(*value.get_ptr<const Json::binary_t*>(), indent);
                return;
            case Json::value_t::discarded:
                out_.put("<discarded>");
                return;
        }
    }

private:
    // One level of arrays or objects; deeper than the reader accepts fails.
    struct Level {
        explicit Level(Writer& writer) : writer_(writer) {
            if (++writer_.depth_ > maxNestingDepth)
                throw Failure{"nesting deeper than " + std::to_string(maxNestingDepth) + " levels"};
        }
        ~Level() { --writer_.depth_; }
        Writer& writer_;
    };

    bool pretty() const { return pretty_; }

    std::size_t inner(std::size_t indent) const { return pretty_ ? indent + 2 : 0; }

    // A line break and the indentation, in pretty text only.
    void newLine(std::size_t indent) {
        if (!pretty()) {
            return;
        }
        char* p = out_.room(indent + 1);
        *p = '\n';
        std::memset(p + 1, ' ', indent);
        out_.advanceTo(p + 1 + indent);
    }

    void object(const Json::object_t& members, std::size_t indent) {
        if (members.empty()) {
            out_.put("{}");
            return;
        }
        const std::string_view colon = pretty() ? ": " : ":";
        out_.put('{');
        bool first = true;
        for (const auto& [key, member] : members) {
            if (!first) {
                out_.put(',');
            }
            first = false;
            newLine(inner(indent));
            quoted(key);
            out_.put(colon);
            value(member, inner(indent));
        }
        newLine(indent);
        out_.put('}');
    }

    void array(const Json::array_t& elements, std::size_t indent) {
        if (elements.empty()) {
            out_.put("[]");
            return;
        }
        out_.put('[');
        bool first = true;
        for (const Json& element : elements) {
            if (!first) {
                out_.put(',');
            }
            first = false;
            newLine(inner(indent));
            value(element, inner(indent));
        }
        newLine(indent);
        out_.put(']');
    }

    // nlohmann's shape for a binary value: {"bytes": [...], "subtype": n}.
    void binary(const Json::binary_t& bytes, std::size_t indent) {
        out_.put('{');
        newLine(inner(indent));
        out_.put(pretty() ? "\"bytes\": [" : "\"bytes\":[");
        bool first = true;
        for (std::uint8_t byte : bytes) {
            if (!first) {
                out_.put(pretty() ? ", " : ",");
            }
            first = false;
            integer(std::uint64_t{byte});
        }
        out_.put("],");
        newLine(inner(indent));
        out_.put(pretty() ? "\"subtype\": " : "\"subtype\":");
        if (bytes.has_subtype()) {
            integer(std::uint64_t{bytes.subtype()});
        } else {
            out_.put("null");
        }
        newLine(indent);
        out_.put('}');
    }

    template <typename Integer>
    void integer(Integer number) {
        constexpr std::size_t longest = 20;  // "-9223372036854775808", "18446744073709551615"
        char* p = out_.room(longest);
        out_.advanceTo(std::to_chars(p, p + longest, number).ptr);
    }

    void floating(double number) {
        if (!std::isfinite(number)) {
            throw Failure{"JSON value holds a number that is not finite"};
        }
        constexpr std::size_t longest = 64;  // nlohmann's own buffer
        char* p = out_.room(longest);
        out_.advanceTo(nlohmann::detail::to_chars(p, p + longest, number));
    }

    // Byte classes: 0 copied as it is, 1 written as an escape, 2 the lead of
    // a multi-byte UTF-8 sequence, 3 never valid in UTF-8 at this place.
    static constexpr std::array<std::uint8_t, 256> byteClasses = [] {
        std::array<std::uint8_t, 256> classes{};
        for (int c = 0; c < 0x20; ++c) {
            classes[c] = 1;
        }
        classes['"'] = 1;
        classes['\\'] = 1;
        classes['/'] = 1;
        for (int c = 0x80; c < 0x100; ++c) {
            classes[c] = (c >= 0xC2 && c <= 0xF4) ? 2 : 3;
        }
        return classes;
    }();

    // Whether any of eight bytes is not of class 0: a control character,
    // '"', '\\', '/' or a byte of 0x80 and above.
    static bool needsCare(std::uint64_t word) {
        constexpr std::uint64_t ones = 0x0101010101010101ULL;
        constexpr std::uint64_t highs = 0x8080808080808080ULL;
        const auto zeroByte = [](std::uint64_t v) { return (v - ones) & ~v; };
        const std::uint64_t flagged =
            ((word - ones * 0x20) & ~word) | zeroByte(word ^ (ones * '"')) |
            zeroByte(word ^ (ones * '\\')) | zeroByte(word ^ (ones * '/')) | word;
        return (flagged & highs) != 0;
    }

    static std::string hexByte(unsigned char byte) {
        constexpr const char* digits = "0123456789ABCDEF";
        return {digits[byte >> 4], digits[byte & 0x0F]};
    }

    [[noreturn]] static void invalidByte(std::size_t index, unsigned char byte) {
        throw Failure{"[json.exception.type_error.316] invalid UTF-8 byte at index " +
                      std::to_string(index) + ": 0x" + hexByte(byte)};
    }

    // The length of the well-formed UTF-8 sequence at text[i] (lead byte
    // of class 2); ill-formed ones fail at the byte nlohmann names.
    static std::size_t sequenceLength(std::string_view text, std::size_t i) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // The second byte's range depends on the lead (no overlong forms, no
        // surrogates, nothing above U+10FFFF); later ones are 80..BF.
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead == 0xE0) {
            low = 0xA0;
        } else if (lead == 0xED) {
            high = 0x9F;
        } else if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F;
        }
        for (std::size_t k = 1; k < length; ++k) {
            if (i + k >= text.size()) {
                throw Failure{
                    "[json.exception.type_error.316] incomplete UTF-8 string; last byte: 0x" +
                    hexByte(static_cast<unsigned char>(text.back()))};
            }
            const auto byte = static_cast<unsigned char>(text[i + k]);
            if (byte < low || byte > high) {
                invalidByte(i + k, byte);
            }
            low = 0x80;
            high = 0xBF;
        }
        return length;
    }

    void quoted(std::string_view text) {
        const char* source = text.data();
        const std::size_t size = text.size();
        // Room for the text as it is and both quotes; an escape asks for more.
        char* p = out_.room(size + 2);
        *p++ = '"';
        std::size_t i = 0;
        while (i < size) {
            while (i + 8 <= size) {
                std::uint64_t word;
                std::memcpy(&word, source + i, 8);
                if (needsCare(word)) {
                    break;
                }
                std::memcpy(p, &word, 8);
                p += 8;
                i += 8;
            }
            if (i == size) {
                break;
            }
            const auto byte = static_cast<unsigned char>(source[i]);
            switch (byteClasses[byte]) {
                case 0:
                    *p++ = static_cast<char>(byte);
                    ++i;
                    break;
                case 2: {
                    const std::size_t length = sequenceLength(text, i);
                    std::memcpy(p, source + i, length);
                    p += length;
                    i += length;
                    break;
                }
                case 3:
                    invalidByte(i, byte);
                default:
                    out_.advanceTo(p);
                    // The longest escape, the rest of the text and the quote.
                    p = out_.room(6 + (size - i - 1) + 1);
                    p = escape(p, byte);
                    ++i;
                    break;
            }
        }
        *p++ = '"';
        out_.advanceTo(p);
    }

    static char* escape(char* p, unsigned char byte) {
        char shortForm = 0;
        switch (byte) {
            case '\b':
                shortForm = 'b';
                break;
            case '\t':
                shortForm = 't';
                break;
            case '\n':
                shortForm = 'n';
                break;
            case '\f':
                shortForm = 'f';
                break;
            case '\r':
                shortForm = 'r';
                break;
            case '"':
                shortForm = '"';
                break;
            case '\\':
                shortForm = '\\';
                break;
            case '/':
                shortForm = '/';
                break;
            default:
                break;
        }
        *p++ = '\\';
        if (shortForm != 0) {
            *p++ = shortForm;
            return p;
        }
        constexpr const char* digits = "0123456789abcdef";
        *p++ = 'u';
        *p++ = '0';
        *p++ = '0';
        *p++ = digits[byte >> 4];
        *p++ = digits[byte & 0x0F];
        return p;
    }

    Output& out_;
    bool pretty_;
    std::size_t depth_ = 0;
};

// Writes the whole value into `text`; expected is a first guess of its size.
void writeText(const Json& value, bool pretty, std::string& text, std::size_t expected) {
    Output out(text, expected);
    Writer(out, pretty).value(value, 0);
    out.finish();
}

// A fresh text; the size of the previous one of the same kind is a good
// first guess of the room it needs.
std::string writeText(const Json& value, bool pretty) {
    thread_local std::size_t lastSize[2] = {0, 0};
    std::size_t& hint = lastSize[pretty ? 1 : 0];
    std::string text;
    writeText(value, pretty, text, hint + hint / 8);
    hint = text.size();
    return text;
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
    try {
        return writeText(value, false);
    } catch (const Writer::Failure&) {
        return std::nullopt;
    }
}

std::string pretty(const Json& value) {
    try {
        return writeText(value, true);
    } catch (const Writer::Failure& failure) {
        throw JsonWriteError(failure.message);
    }
}

void prettyInto(const Json& value, std::string& out) {
    try {
        writeText(value, true, out, out.capacity());
    } catch (const Writer::Failure& failure) {
        throw JsonWriteError(failure.message);
    }
}

void prettyAppend(const Json& value, std::size_t levels, std::string& out) {
    const std::size_t kept = out.size();
    try {
        Output text(out, Output::Append{});
        Writer(text, true, levels).value(value, 2 * levels);
        text.finish();
    } catch (const Writer::Failure& failure) {
        out.resize(kept);
        throw JsonWriteError(failure.message);
    }
}

std::size_t nestingDepth(const Json& value) {
    std::size_t deepest = 0;
    if (value.is_object()) {
        for (const auto& [key, member] : value.items())
            deepest = std::max(deepest, nestingDepth(member));
    } else if (value.is_array()) {
        for (const auto& element : value) deepest = std::max(deepest, nestingDepth(element));
    } else {
        return 0;
    }
    return deepest + 1;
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

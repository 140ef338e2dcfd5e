/*
 * Reads JSON numbers as signed 64-bit integers under a strict rule, whole(), and a lenient one,
 * truncated(). The JSON library stores a number as signed, unsigned or floating, and each form is
 * range-checked in its own branch before it is converted.
 */
#include "packs/core/catalogue/PackJson.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "support/Json.h"

namespace tovren::PackJson {

namespace {

// Lies just below 2^53 (about 9.007e15), so a double holds each integer within the limit exactly.
constexpr std::int64_t wholeLimit = 9'000'000'000'000'000;

}  // namespace

std::optional<std::int64_t> whole(const nlohmann::json* value) {
    if (value == nullptr) return std::nullopt;
    // is_number_integer() is true for unsigned numbers as well, hence the second test.
    if (value->is_number_integer() && !value->is_number_unsigned()) {
        auto v = value->get<std::int64_t>();
        if (v > -wholeLimit && v < wholeLimit) return v;
        return std::nullopt;
    }
    if (value->is_number_unsigned()) {
        auto v = value->get<std::uint64_t>();
        if (v < static_cast<std::uint64_t>(wholeLimit)) return static_cast<std::int64_t>(v);
        return std::nullopt;
    }
    if (value->is_number_float()) {
        double d = value->get<double>();
        // 2.5 differs from its truncated value and is refused; 2.0 passes as 2.
        if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) >= 9e15) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

std::optional<std::int64_t> truncated(const nlohmann::json* value) {
    if (value == nullptr) return std::nullopt;
    // Must come before the is_number_integer() test, which also accepts unsigned numbers and would
    // convert those above INT64_MAX without a check.
    if (value->is_number_unsigned()) {
        auto v = value->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (value->is_number_integer()) return value->get<std::int64_t>();
    if (value->is_number_float()) {
        double d = std::trunc(value->get<double>());
        // 2^63 itself is out of range; -2^63 is the smallest value.
        if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

}  // namespace tovren::PackJson

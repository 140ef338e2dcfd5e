#pragma once
// The 12-hour or 24-hour clock style of the return window and the
// stop-blocking menu title.
#include <optional>
#include <string>
#include <string_view>

#include "blocker/core/BlockerDate.h"

namespace tovren {

class BlockerTimeFormat {
public:
    enum Kind { twelve, twentyFour };

    constexpr BlockerTimeFormat(Kind kind) : kind_(kind) {}  // NOLINT: implicit from a case

    // "12h" or "24h" exactly.
    static std::optional<BlockerTimeFormat> fromRawValue(std::string_view raw);
    std::string_view rawValue() const;

    // The preferred hour style of the locale that formats times (LC_ALL,
    // LC_TIME, LANG; the C locale is 24-hour).
    static BlockerTimeFormat device();
    // The preferred hour style of an ICU locale ("de_DE", "en_US").
    static BlockerTimeFormat device(const char* localeId);

    // "21:30" or "9:30 pm" for the local time of `date` in the zone.
    std::string label(BlockerDate date, std::string_view timeZone) const;

    Kind kind() const { return kind_; }
    friend bool operator==(BlockerTimeFormat a, BlockerTimeFormat b) { return a.kind_ == b.kind_; }

private:
    Kind kind_;
};

}  // namespace tovren

/*
 * Checks how a zone name is worked out from three sources: a $TZ value, the target of a link and
 * the text of a time zone file. They are passed in as values, so the table rows do not depend on
 * the machine's own files. The process's real $TZ still matters for POSIX rules: one test keeps it
 * different from the rows, the other sets it to the rule under test and compares offsets through
 * ICU.
 */
#include "support/SystemTimeZone.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <gtest/gtest.h>

namespace tovren {
namespace {

// Sets this process's $TZ for the scope and restores it after.
class TzScope {
public:
    explicit TzScope(const char* value) {
        // The old value is copied before setenv, which may invalidate the pointer getenv returned.
        if (const char* old = std::getenv("TZ")) saved_ = old;
        ::setenv("TZ", value, 1);
    }
    ~TzScope() {
        if (saved_)
            ::setenv("TZ", saved_->c_str(), 1);
        else
            ::unsetenv("TZ");
    }

private:
    // Empty means the variable was not set at all, which differs from set to an empty string: the
    // destructor unsets it in the first case and sets it to "" in the second.
    std::optional<std::string> saved_;
};

// The zone's offset from UTC in seconds at a Unix time.
long offsetAt(const std::string& zoneId, double unixSeconds) {
    std::unique_ptr<icu::TimeZone> zone(
        icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zoneId)));
    int32_t raw = 0, dst = 0;
    UErrorCode status = U_ZERO_ERROR;
    // ICU works in milliseconds and reports the standard offset and the daylight saving part
    // separately. The false says the time is UTC, not local.
    zone->getOffset(unixSeconds * 1000.0, false, raw, dst, status);
    return (raw + dst) / 1000;
}

TEST(SystemTimeZone, ZoneNamesFromEverySource) {
    // The process's own $TZ is set to something else, so no row falls back
    // to asking the C library.
    TzScope process("Pacific/Auckland");
    struct Case {
        const char* label;
        TimeZoneSources sources;
        std::optional<std::string> zone;
    };
    // Sources stand in the order $TZ, link, file. "/somewhere/else" names no zone, so that row
    // falls through to the file's text.
    const Case cases[] = {
        {"name", {"Europe/Berlin", {}, {}}, "Europe/Berlin"},
        {"colon name", {":Europe/Berlin", {}, {}}, "Europe/Berlin"},
        {"zoneinfo path", {"/usr/share/zoneinfo/Asia/Tokyo", {}, {}}, "Asia/Tokyo"},
        {"posix tree path", {":/usr/share/zoneinfo/posix/Asia/Tokyo", {}, {}}, "Asia/Tokyo"},
        {"right tree name", {"right/Europe/Berlin", {}, {}}, "Europe/Berlin"},
        {"TZ wins over the link",
         {"Asia/Tokyo", "/usr/share/zoneinfo/Europe/Berlin", {}},
         "Asia/Tokyo"},
        {"link", {{}, "/usr/share/zoneinfo/America/New_York", {}}, "America/New_York"},
        {"link into posix",
         {{}, "/usr/share/zoneinfo/posix/America/New_York", {}},
         "America/New_York"},
        {"relative link into right",
         {{}, "../usr/share/zoneinfo/right/Asia/Kolkata", {}},
         "Asia/Kolkata"},
        {"empty TZ reads the link", {"", "/usr/share/zoneinfo/Europe/Paris", {}}, "Europe/Paris"},
        {"timezone file", {{}, "/somewhere/else", "Europe/Paris"}, "Europe/Paris"},
        {"unknown name, not this process's", {"Nowhere/Special", {}, {}}, std::nullopt},
        {"rule, not this process's", {"JST-9", {}, {}}, std::nullopt},
        {"nothing", {{}, {}, {}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(resolveTimeZone(c.sources), c.zone) << c.label;
}

TEST(SystemTimeZone, PosixRulesGetTheZoneTheCLibraryComputes) {
    // 2027-01-15 and 2027-07-15, noon UTC.
    const double winter = 1800014400, summer = 1815998400;
    struct Case {
        const char* tz;
        long winterOffset;
        long summerOffset;
    };
    // POSIX counts offsets west of UTC, so "JST-9" is 9 hours east, 32400 seconds. Winter and
    // summer are the northern ones: New Zealand has its 13 hours in January.
    const Case cases[] = {
        {"JST-9", 9 * 3600, 9 * 3600},
        {"<+0545>-5:45", 5 * 3600 + 45 * 60, 5 * 3600 + 45 * 60},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 3600, 7200},
        {"NZST-12NZDT,M9.5.0,M4.1.0/3", 13 * 3600, 12 * 3600},
        {"UTC0", 0, 0},
    };
    for (const auto& c : cases) {
        TzScope process(c.tz);
        // The Tokyo link exposes a rule that was passed over: the CET row would then give 32400
        // instead of 3600.
        const auto zone = resolveTimeZone({c.tz, "/usr/share/zoneinfo/Asia/Tokyo", {}});
        ASSERT_TRUE(zone.has_value()) << c.tz;
        EXPECT_EQ(offsetAt(*zone, winter), c.winterOffset) << c.tz << " as " << *zone;
        EXPECT_EQ(offsetAt(*zone, summer), c.summerOffset) << c.tz << " as " << *zone;
    }
    TzScope process("JST-9");
    EXPECT_EQ(systemTimeZoneName(), "GMT+09:00");
}

}  // namespace
}  // namespace tovren

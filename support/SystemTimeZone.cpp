#include "support/SystemTimeZone.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include <unicode/strenum.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "support/AtomicFile.h"
#include "support/Environment.h"
#include "support/Log.h"
#include "support/Text.h"

namespace tovren {
namespace {

// True when ICU knows the zone by this name (ICU answers "Etc/Unknown" for a
// name it does not know).
bool icuKnows(const std::string& name) {
    if (name.empty()) return false;
    std::unique_ptr<icu::TimeZone> zone(
        icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(name)));
    icu::UnicodeString id;
    zone->getID(id);
    return id != icu::UnicodeString("Etc/Unknown");
}

// "…/zoneinfo/posix/Europe/Berlin", "right/Europe/Berlin" → "Europe/Berlin".
std::string zoneName(std::string_view text) {
    static constexpr std::string_view marker = "zoneinfo/";
    if (const auto at = text.rfind(marker); at != std::string_view::npos)
        text.remove_prefix(at + marker.size());
    else if (text.starts_with('/'))
        return {};
    for (std::string_view tree : {"posix/", "right/"}) {
        if (text.starts_with(tree)) {
            text.remove_prefix(tree.size());
            break;
        }
    }
    return std::string(text);
}

// The offsets from UTC, in seconds, that the C library gives this process's
// $TZ at every hour of the coming year.
std::vector<long> libcOffsetsByHour(std::time_t start) {
    ::tzset();
    std::vector<long> offsets;
    offsets.reserve(366 * 24);
    for (int hour = 0; hour < 366 * 24; ++hour) {
        const std::time_t t = start + static_cast<std::time_t>(hour) * 3600;
        std::tm local{};
        if (::localtime_r(&t, &local) == nullptr) return {};
        offsets.push_back(local.tm_gmtoff);
    }
    return offsets;
}

bool sameOffsets(const icu::TimeZone& zone, std::time_t start, const std::vector<long>& offsets) {
    for (std::size_t hour = 0; hour < offsets.size(); ++hour) {
        const UDate at = (static_cast<double>(start) + static_cast<double>(hour) * 3600.0) * 1000.0;
        int32_t raw = 0;
        int32_t dst = 0;
        UErrorCode status = U_ZERO_ERROR;
        zone.getOffset(at, false, raw, dst, status);
        if (U_FAILURE(status) || (raw + dst) / 1000 != offsets[hour]) return false;
    }
    return true;
}

// A fixed offset as the custom zone ICU reads: "GMT+05:45".
std::string fixedZone(long offset) {
    if (offset == 0) return "UTC";
    const char sign = offset < 0 ? '-' : '+';
    const long magnitude = offset < 0 ? -offset : offset;
    char text[32];
    std::snprintf(text, sizeof text, "GMT%c%02ld:%02ld", sign, magnitude / 3600,
                  (magnitude % 3600) / 60);
    return text;
}

// The zone whose offsets match what the C library computes for the rule in
// this process's $TZ over the coming year.
std::optional<std::string> zoneForRule() {
    const std::time_t start = std::time(nullptr);
    const std::vector<long> offsets = libcOffsetsByHour(start);
    if (offsets.empty()) return std::nullopt;
    bool fixed = true;
    long lowest = offsets.front();
    for (long offset : offsets) {
        fixed = fixed && offset == offsets.front();
        lowest = std::min(lowest, offset);
    }
    if (fixed) return fixedZone(offsets.front());

    // Only zones with a standard offset the rule shows can match; their
    // offsets are then compared hour by hour.
    for (long standard : {lowest, offsets.front()}) {
        std::unique_ptr<icu::StringEnumeration> ids(
            icu::TimeZone::createEnumeration(static_cast<int32_t>(standard * 1000)));
        if (!ids) continue;
        UErrorCode status = U_ZERO_ERROR;
        while (const icu::UnicodeString* id = ids->snext(status)) {
            if (U_FAILURE(status)) break;
            std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(*id));
            if (sameOffsets(*zone, start, offsets)) {
                std::string name;
                id->toUTF8String(name);
                return name;
            }
        }
    }
    return std::nullopt;
}

// The zone last worked out from a rule, with what it was worked out from.
std::mutex ruleCacheMutex;
std::string ruleCacheKey;
std::optional<std::string> ruleCacheZone;

}  // namespace

TimeZoneSources currentTimeZoneSources() {
    TimeZoneSources sources;
    sources.tz = environmentValue("TZ");
    std::error_code error;
    const auto target = std::filesystem::read_symlink("/etc/localtime", error);
    if (!error) sources.localtimeLink = target.string();
    const FileRead read = readWholeFile("/etc/timezone");
    if (read.status == FileRead::Status::ok) {
        const std::string firstLine = read.bytes.substr(0, read.bytes.find('\n'));
        sources.timezoneFile = text::trimWhitespaceAndLineBreaks(firstLine);
    }
    return sources;
}

std::optional<std::string> resolveTimeZone(const TimeZoneSources& sources) {
    // An empty $TZ means UTC to the C library, as an unset one does on a
    // machine without /etc/localtime: only a non-empty value names a zone.
    const bool tzGiven = sources.tz && !sources.tz->empty();
    if (tzGiven) {
        std::string_view value = *sources.tz;
        if (value.starts_with(':')) value.remove_prefix(1);
        if (const std::string name = zoneName(value); icuKnows(name)) return name;
    } else {
        if (sources.localtimeLink) {
            const std::string name = zoneName(*sources.localtimeLink);
            if (icuKnows(name)) return name;
        }
        if (sources.timezoneFile && icuKnows(*sources.timezoneFile)) return *sources.timezoneFile;
    }
    // No zone by name (a POSIX rule such as "CET-1CEST,M3.5.0,M10.5.0/3", a
    // tzfile outside the zoneinfo trees, a copied /etc/localtime): ask the C
    // library, which has already read it for this process, what offsets it
    // gives. Only possible when the sources are this process's own.
    const char* current = std::getenv("TZ");
    const bool ours = tzGiven ? (current != nullptr && *sources.tz == current)
                              : (current == nullptr || *current == '\0');
    if (!ours) return std::nullopt;
    // Probing a year of hours is not free and the blocker asks on every
    // look: keep the answer for as long as what it was computed from.
    struct stat localtime {};
    std::string key = current != nullptr ? std::string("TZ=") + current : std::string("unset");
    if (::stat("/etc/localtime", &localtime) == 0)
        key += "|" + std::to_string(localtime.st_ino) + ":" +
               std::to_string(localtime.st_mtim.tv_sec) + "." +
               std::to_string(localtime.st_mtim.tv_nsec);
    std::lock_guard lock(ruleCacheMutex);
    if (ruleCacheKey != key || ruleCacheKey.empty()) {
        ruleCacheZone = zoneForRule();
        ruleCacheKey = key;
    }
    return ruleCacheZone;
}

std::string systemTimeZoneName() {
    if (auto zone = resolveTimeZone(currentTimeZoneSources())) return *zone;
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) logLine("the system's time zone could not be resolved; using UTC");
    return "UTC";
}

void reloadSystemTimeZone() {
    ::tzset();
    std::lock_guard lock(ruleCacheMutex);
    ruleCacheKey.clear();
}

}  // namespace tovren

#pragma once
// The IANA name of the zone this machine runs in, resolved as the C library
// resolves it, so schedules and calendar days follow the same local time as
// every other program on the desktop.
#include <optional>
#include <string>

namespace tovren {

// Where the zone can come from, in the C library's order of precedence.
struct TimeZoneSources {
    std::optional<std::string> tz;             // $TZ, when set
    std::optional<std::string> localtimeLink;  // the target of /etc/localtime
    std::optional<std::string> timezoneFile;   // the first line of /etc/timezone
};

// Reads the sources of this machine afresh.
TimeZoneSources currentTimeZoneSources();

// The zone name for the given sources, or nullopt when nothing resolves:
// - $TZ as a zone name, as ":name", or as a path into a zoneinfo tree,
//   including its "posix/" and "right/" trees;
// - without $TZ, the zone /etc/localtime links into (under any zoneinfo
//   tree), else /etc/timezone;
// - otherwise (a POSIX rule such as "JST-9" or "CET-1CEST,M3.5.0,M10.5.0/3",
//   a tzfile outside the zoneinfo trees, a copied /etc/localtime) the zone
//   whose offsets the C library computes for this process over the coming
//   year: the first zone ICU knows with the same offsets, or a fixed
//   "GMT+hh:mm" zone when the offset never changes. This last step only
//   applies when the sources are this process's own ($TZ as in the
//   environment).
std::optional<std::string> resolveTimeZone(const TimeZoneSources& sources);

// resolveTimeZone(currentTimeZoneSources()), or "UTC" when nothing resolves
// (said once in the log).
std::string systemTimeZoneName();

// Makes this process follow a change of the machine's zone: the C library
// reads /etc/localtime (or $TZ) again and the zone worked out from a rule is
// worked out afresh on the next question.
void reloadSystemTimeZone();

}  // namespace tovren

/*
 * Produces the blocker's clock readings, each pairing two kernel clocks with the boot they belong
 * to and the name of the local time zone. Zone and boot lookups work through several sources and
 * end in a fallback, so both strings are filled in even when the system files can't be read. The
 * boot id is looked up once per process, while clocks and zone are read afresh for each reading.
 */
#include "BlockerCore/BlockerClock.h"

#include <time.h>

#include <filesystem>
#include <system_error>

#include "support/AtomicFile.h"
#include "support/Crypto.h"
#include "support/Environment.h"
#include "support/Text.h"

namespace tovren {

namespace {

double secondsOf(clockid_t clock) {
    // Zero-initialised, so a failed clock call yields 0 rather than garbage. 5 s and 250000000 ns
    // give 5.25.
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string readBootId() {
    auto read = readWholeFile("/proc/sys/kernel/random/boot_id");
    if (read.status == FileRead::Status::ok) {
        std::string id = text::trimWhitespaceAndLineBreaks(read.bytes);
        if (!id.empty()) return id;
    }
    // The substitute is a fresh UUID, so another process will not share it even within the same
    // boot.
    return makeUuid();
}

// "…/zoneinfo/Europe/Berlin" → "Europe/Berlin".
std::string zoneFromPath(const std::string& path) {
    static constexpr std::string_view marker = "zoneinfo/";
    auto at = path.rfind(marker);
    if (at == std::string::npos) return {};
    return path.substr(at + marker.size());
}

}  // namespace

const std::string& BootSession::id() {
    // Initialised once, thread-safely; this keeps a substitute id the same for the life of the
    // process.
    static const std::string id = readBootId();
    return id;
}

std::string systemTimeZoneName() {
    if (auto tz = environmentValue("TZ"); tz && !tz->empty()) {
        std::string name = *tz;
        // POSIX allows a leading colon: ":Europe/Berlin" becomes "Europe/Berlin". An absolute path
        // counts only if it contains "zoneinfo/"; otherwise the search goes on with the system
        // files.
        if (name.front() == ':') name.erase(0, 1);
        if (!name.empty() && name.front() == '/') {
            std::string zone = zoneFromPath(name);
            if (!zone.empty()) return zone;
        } else if (!name.empty()) {
            return name;
        }
    }
    std::error_code error;
    // This fails when the file is a plain copy instead of a link, and /etc/timezone is tried next.
    auto target = std::filesystem::read_symlink("/etc/localtime", error);
    if (!error) {
        std::string zone = zoneFromPath(target.string());
        if (!zone.empty()) return zone;
    }
    auto read = readWholeFile("/etc/timezone");
    if (read.status == FileRead::Status::ok) {
        std::string zone = text::trimWhitespaceAndLineBreaks(read.bytes);
        if (!zone.empty()) return zone;
    }
    return "UTC";
}

ClockReading SystemBlockerClock::read() {
    ClockReading reading;
    // Counts time spent suspended and restarts at boot, so two values can be compared only under
    // the same bootId.
    reading.monotonic = secondsOf(CLOCK_BOOTTIME);
    reading.wall = blockerDateFromUnixSeconds(secondsOf(CLOCK_REALTIME));
    reading.bootId = BootSession::id();
    reading.timeZone = systemTimeZoneName();
    return reading;
}

}  // namespace tovren

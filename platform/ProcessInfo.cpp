#include "platform/ProcessInfo.h"

#include <time.h>
#include <unistd.h>

#include <charconv>
#include <string>

#include "support/AtomicFile.h"

namespace tovren::ProcessInfo {

std::optional<SystemTime> startTime(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    const FileRead read = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
    if (read.status != FileRead::Status::ok) return std::nullopt;
    // The command name in parentheses may hold blanks and parentheses: the
    // fields that follow begin after the last ")".
    const std::string& stat = read.bytes;
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // After ")" come field 3 (state) onwards; the start time is field 22.
    std::size_t position = close + 1;
    std::string_view field;
    for (int index = 3; index <= 22; ++index) {
        while (position < stat.size() && stat[position] == ' ') ++position;
        const auto end = stat.find(' ', position);
        if (position >= stat.size()) return std::nullopt;
        field = std::string_view(stat).substr(
            position, (end == std::string::npos ? stat.size() : end) - position);
        position = end == std::string::npos ? stat.size() : end;
    }
    unsigned long long ticks = 0;
    const auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), ticks);
    if (ec != std::errc() || ptr != field.data() + field.size() || ticks == 0) return std::nullopt;
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    if (ticksPerSecond <= 0) return std::nullopt;

    // The start time counts from boot (suspend included); place it on the wall
    // clock through the current boot-time reading.
    timespec boot{};
    if (clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return std::nullopt;
    const SystemTime wallNow = systemNow();
    const auto sinceBoot =
        std::chrono::seconds(boot.tv_sec) + std::chrono::nanoseconds(boot.tv_nsec);
    const auto startedAfterBoot =
        std::chrono::nanoseconds(static_cast<long long>(ticks) * 1'000'000'000LL / ticksPerSecond);
    const auto age = sinceBoot - startedAfterBoot;
    return wallNow - std::chrono::duration_cast<SystemTime::duration>(age);
}

}  // namespace tovren::ProcessInfo

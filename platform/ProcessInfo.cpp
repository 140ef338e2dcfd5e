#include "platform/ProcessInfo.h"

#include <time.h>
#include <unistd.h>

#include <glib.h>

#include <charconv>
#include <string>
#include <system_error>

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

namespace {

std::filesystem::path entryOf(pid_t pid, const std::filesystem::path& proc) {
    return proc / std::to_string(pid);
}

}  // namespace

std::optional<std::filesystem::path> executable(pid_t pid, const std::filesystem::path& proc) {
    if (pid <= 0) return std::nullopt;
    std::error_code error;
    std::string target = std::filesystem::read_symlink(entryOf(pid, proc) / "exe", error).string();
    if (error || target.empty()) return std::nullopt;
    constexpr std::string_view replaced = " (deleted)";
    if (target.ends_with(replaced)) target.resize(target.size() - replaced.size());
    return std::filesystem::path(target);
}

std::optional<std::vector<std::string>> commandLine(pid_t pid, const std::filesystem::path& proc) {
    if (pid <= 0) return std::nullopt;
    const FileRead read = readWholeFile(entryOf(pid, proc) / "cmdline");
    // Empty while the process is ending or only just began its program.
    if (read.status != FileRead::Status::ok || read.bytes.empty()) return std::nullopt;
    // Words each ended by a NUL.
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start < read.bytes.size()) {
        std::size_t end = read.bytes.find('\0', start);
        if (end == std::string::npos) end = read.bytes.size();
        words.push_back(read.bytes.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

std::optional<std::string> flatpakAppID(pid_t pid, const std::filesystem::path& proc) {
    if (pid <= 0) return std::nullopt;
    const FileRead read = readWholeFile(entryOf(pid, proc) / "root" / ".flatpak-info");
    if (read.status != FileRead::Status::ok) return std::nullopt;
    GKeyFile* keys = g_key_file_new();
    std::optional<std::string> id;
    if (g_key_file_load_from_data(keys, read.bytes.data(), read.bytes.size(), G_KEY_FILE_NONE,
                                  nullptr)) {
        if (gchar* name = g_key_file_get_string(keys, "Application", "name", nullptr)) {
            if (*name) id = name;
            g_free(name);
        }
    }
    g_key_file_free(keys);
    return id;
}

namespace {

// The parent of `pid` (field 4 of its stat line); nullopt when unknown.
std::optional<pid_t> parentOf(pid_t pid, const std::filesystem::path& proc) {
    const FileRead read = readWholeFile(entryOf(pid, proc) / "stat");
    if (read.status != FileRead::Status::ok) return std::nullopt;
    // The command name may hold blanks and ")": the state and the parent
    // follow the last ")".
    const auto close = read.bytes.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    const std::string_view rest = std::string_view(read.bytes).substr(close + 1);
    const auto start = rest.find_first_not_of(' ', rest.find_first_not_of(' ') + 1);
    if (start == std::string_view::npos) return std::nullopt;
    pid_t parent = 0;
    const auto [ptr, ec] = std::from_chars(rest.data() + start, rest.data() + rest.size(), parent);
    if (ec != std::errc()) return std::nullopt;
    return parent;
}

}  // namespace

bool descendsFrom(pid_t pid, pid_t ancestor, const std::filesystem::path& proc) {
    if (pid <= 0 || ancestor <= 0) return false;
    // A chain of parents ends at the first process (or at one unknown); the
    // bound keeps a table that loops from looping here.
    for (int depth = 0; depth < 4096; ++depth) {
        const auto parent = parentOf(pid, proc);
        if (!parent || *parent <= 0 || *parent == pid) return false;
        if (*parent == ancestor) return true;
        pid = *parent;
    }
    return false;
}

}  // namespace tovren::ProcessInfo

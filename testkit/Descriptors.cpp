/*
 * Answers questions about processes, their descriptors and their descendants by walking /proc and
 * parsing its text. The descriptor functions list a directory, resolve entries through linkOf and
 * filter by what the link says; sharedOpenFiles also asks the kernel, because equal paths do not
 * prove a shared open file. Processes change during a walk, so results are snapshots, and a
 * directory that cannot be opened counts as empty.
 */
#include "testkit/Descriptors.h"

#include <linux/kcmp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace tovren::testkit {
namespace {

namespace fs = std::filesystem;

// Empty when the link cannot be read, for instance because the descriptor was closed after it was
// listed. Callers that test for a prefix then skip the entry; inheritableDescriptors still reports
// it, with an empty text.
std::string linkOf(const fs::path& path) {
    std::error_code error;
    const auto target = fs::read_symlink(path, error);
    return error ? std::string() : target.string();
}

// Descriptors above standard error that are files, devices or pipes.
std::map<int, std::string> fileDescriptors(pid_t pid) {
    std::map<int, std::string> out;
    const fs::path base = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(base, error)) {
        const int fd = std::stoi(entry.path().filename().string());
        const std::string what = linkOf(entry.path());
        // Memory shared on purpose is a file too, under these names.
        const bool shared = what.starts_with("/memfd:") || what.starts_with("/dev/shm/");
        if (fd > 2 && !shared && (what.starts_with("/") || what.starts_with("pipe:")))
            out[fd] = what;
    }
    return out;
}

}  // namespace

std::map<int, int> sharedOpenFiles(pid_t owner, pid_t other) {
    std::map<int, int> out;
    const auto owners = fileDescriptors(owner);
    for (const auto& [theirs, what] : fileDescriptors(other)) {
        for (const auto& [ours, mine] : owners) {
            // 0 means the same open file description; positive results only order different ones,
            // so two separate opens of one path do not count. If the owner holds duplicates 5 and
            // 7 of one file, the map ends with 7, the last one compared.
            const long same = ::syscall(SYS_kcmp, owner, other, KCMP_FILE, ours, theirs);
            if (same < 0 && errno != EBADF)  // EBADF: closed meanwhile
                throw std::runtime_error(std::string("kcmp: ") + std::strerror(errno));
            if (same == 0) out[theirs] = ours;
        }
    }
    return out;
}

std::string descriptorTarget(pid_t pid, int fd) {
    return linkOf("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd));
}

std::map<int, std::string> inheritableDescriptors(pid_t pid) {
    std::map<int, std::string> out;
    const fs::path base = "/proc/" + std::to_string(pid);
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(base / "fdinfo", error)) {
        const std::string name = entry.path().filename().string();
        const int fd = std::stoi(name);
        if (fd <= 2) continue;
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line)) {
            if (!line.starts_with("flags:")) continue;
            // The value is octal, hence base 8. "02100002" contains the close-on-exec bit 02000000
            // and is passed over; "0100002" lacks it and is reported.
            const unsigned long flags = std::stoul(line.substr(6), nullptr, 8);
            if (!(flags & 02000000)) {
                const std::string what = linkOf(base / "fd" / name);
                // The directory listing itself, if this is the reading process.
                if (pid == ::getpid() && what == base.string() + "/fdinfo") break;
                out[fd] = what;
            }
            break;
        }
    }
    return out;
}

std::set<unsigned long> socketInodes(pid_t pid) {
    std::set<unsigned long> out;
    std::error_code error;
    for (const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        const std::string target = linkOf(entry.path());
        // stoul stops at the closing bracket: "socket:[123]" leaves "123]", which gives 123.
        if (target.starts_with("socket:[")) out.insert(std::stoul(target.substr(8)));
    }
    return out;
}

// The tables show the network namespace of the calling process. Intersect the result with
// socketInodes to find the listeners of one process.
std::set<unsigned long> listeningTcpInodes() {
    std::set<unsigned long> out;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            // sl local remote st tx:rx tr:when retrnsmt uid timeout inode
            std::istringstream fields(line);
            std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout;
            unsigned long inode = 0;
            fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            // Stays 0 if the line is too short to reach the inode field, and 0 cannot match a
            // descriptor's socket.
            if (state == "0A" && inode != 0) out.insert(inode);
        }
    }
    return out;
}

// A process whose parent has ended has been given another parent, so it is no longer found below
// `pid`.
std::set<pid_t> descendants(pid_t pid) {
    // Every process's parent, once; then the tree below `pid`.
    std::multimap<pid_t, pid_t> children;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        // Only the entries of /proc with all-digit names are processes; this also keeps the stoi
        // below from throwing on names such as "self".
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        // "pid (comm) state ppid ...": the name may hold spaces and ")".
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        children.emplace(parent, static_cast<pid_t>(std::stoi(name)));
    }
    std::set<pid_t> out;
    std::vector<pid_t> next{pid};
    // With 10 the parent of 11 and 11 of 12, asking for 10 gives {11, 12}. Only newly inserted
    // numbers are followed, so the walk ends even if numbers reused during the scan form a loop.
    // The set is ordered by number, not by depth.
    while (!next.empty()) {
        const pid_t at = next.back();
        next.pop_back();
        const auto [first, last] = children.equal_range(at);
        for (auto it = first; it != last; ++it)
            if (out.insert(it->second).second) next.push_back(it->second);
    }
    return out;
}

}  // namespace tovren::testkit

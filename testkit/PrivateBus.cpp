#include "testkit/PrivateBus.h"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tovren::testkit {

namespace fs = std::filesystem;

namespace {

// The state letter and parent of a process from /proc; nullopt when gone.
struct ProcessState {
    char state = '?';
    pid_t parent = 0;
};

std::optional<ProcessState> processState(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(file, line)) return std::nullopt;
    // "pid (name) S ppid ...": the name may hold spaces and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(close + 1));
    ProcessState state;
    rest >> state.state >> state.parent;
    return state;
}

// A process that ended counts as gone even while nobody reaps it.
bool alive(pid_t pid) {
    const auto state = processState(pid);
    return state && state->state != 'Z';
}

// Every process below `root`: the services the bus started and theirs.
std::vector<pid_t> descendantsOf(pid_t root) {
    std::vector<pid_t> found{root};
    for (std::size_t i = 0; i < found.size(); ++i) {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            const pid_t pid = static_cast<pid_t>(std::stol(name));
            if (const auto state = processState(pid); state && state->parent == found[i])
                found.push_back(pid);
        }
    }
    found.erase(found.begin());
    return found;
}

}  // namespace

bool PrivateBus::available() { return std::system("command -v dbus-daemon >/dev/null") == 0; }

PrivateBus::PrivateBus() { start("--session"); }

PrivateBus::PrivateBus(const std::vector<std::string>& activatable,
                       const std::vector<std::string>& launcher) {
    char pattern[] = "/tmp/tovren-bus-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("no folder for the bus");
    folder_ = pattern;
    const fs::path services = fs::path(dataFolder()) / "dbus-1" / "services";
    fs::create_directories(services);
    for (const std::string& name : activatable) {
        const fs::path own(name);
        const fs::path file = own.is_absolute() && own.extension() == ".service"
                                  ? own
                                  : fs::path("/usr/share/dbus-1/services") / (name + ".service");
        fs::copy_file(file, services / file.filename());
    }
    const fs::path configuration = fs::path(folder_) / "bus.conf";
    std::ofstream(configuration)
        << "<busconfig><type>session</type><listen>unix:tmpdir=" << folder_
        << "</listen><auth>EXTERNAL</auth><servicedir>" << services.string()
        << "</servicedir><policy context=\"default\"><allow send_destination=\"*\" "
           "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
           "</busconfig>\n";
    start("--config-file=" + configuration.string(), launcher);
}

std::string PrivateBus::dataFolder() const {
    return folder_.empty() ? std::string() : (fs::path(folder_) / "share").string();
}

PrivateBus::PrivateBus(const std::vector<std::string>& launcher, const std::string& folder) {
    start("--session --address=unix:dir=" + folder, launcher);
}

void PrivateBus::start(const std::string& configuration,
                       const std::vector<std::string>& launcher) {
    std::string command;
    for (const std::string& word : launcher) {
        // Single quotes keep every word as it is; a quote inside ends them.
        std::string quoted = "'";
        for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command += quoted + "' ";
    }
    command += "dbus-daemon " + configuration + " --fork --print-address=1 --print-pid=1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("dbus-daemon could not be run");
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    ::pclose(pipe);
    const auto newline = output.find('\n');
    if (newline == std::string::npos || newline == 0)
        throw std::runtime_error("dbus-daemon did not start: " + output);
    address_ = output.substr(0, newline);
    pid_ = static_cast<pid_t>(std::atoi(output.c_str() + newline + 1));
    if (pid_ <= 0) throw std::runtime_error("dbus-daemon gave no process id: " + output);
}

PrivateBus::~PrivateBus() {
    // The daemon forked away from us: it is not our child to wait for. The
    // services it started leave when it goes; they may still write their
    // caches on the way out, so the wait covers them too (bounded).
    if (pid_ > 0) {
        std::vector<pid_t> waited = descendantsOf(pid_);
        waited.push_back(pid_);
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (pid_t pid : waited) {
            while (alive(pid) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
}

}  // namespace tovren::testkit

#include "testkit/PrivateBus.h"

#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace tovren::testkit {

namespace fs = std::filesystem;

bool PrivateBus::available() { return std::system("command -v dbus-daemon >/dev/null") == 0; }

PrivateBus::PrivateBus() { start("--session"); }

PrivateBus::PrivateBus(const std::vector<std::string>& activatable) {
    char pattern[] = "/tmp/tovren-bus-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("no folder for the bus");
    folder_ = pattern;
    const fs::path services = fs::path(folder_) / "services";
    fs::create_directories(services);
    for (const std::string& name : activatable) {
        const fs::path file = fs::path("/usr/share/dbus-1/services") / (name + ".service");
        fs::copy_file(file, services / file.filename());
    }
    const fs::path configuration = fs::path(folder_) / "bus.conf";
    std::ofstream(configuration)
        << "<busconfig><type>session</type><listen>unix:tmpdir=" << folder_
        << "</listen><auth>EXTERNAL</auth><servicedir>" << services.string()
        << "</servicedir><policy context=\"default\"><allow send_destination=\"*\" "
           "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
           "</busconfig>\n";
    start("--config-file=" + configuration.string());
}

void PrivateBus::start(const std::string& configuration) {
    const std::string command =
        "dbus-daemon " + configuration + " --fork --print-address=1 --print-pid=1";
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
    // services it started leave with it.
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
}

}  // namespace tovren::testkit

#include "testkit/PrivateBus.h"

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace tovren::testkit {

bool PrivateBus::available() { return std::system("command -v dbus-daemon >/dev/null") == 0; }

PrivateBus::PrivateBus() {
    FILE* pipe = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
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
    // The daemon forked away from us: it is not our child to wait for.
    if (pid_ > 0) ::kill(pid_, SIGTERM);
}

}  // namespace tovren::testkit

#pragma once
// A service that a test's own bus started by activation, held by a process
// descriptor: signals reach that process only, never a later one that got
// its number. The bus names itself in the environment of what it starts
// (DBUS_STARTER_ADDRESS), which tells a process it started from any other.
#include <sys/types.h>

#include <chrono>
#include <string>

namespace tovren::testkit {

class BusStartedProcess {
public:
    // Process `pid` (the owner of a name, as the bus gives it) when the bus
    // at `busAddress` started it; else none is held.
    BusStartedProcess(pid_t pid, const std::string& busAddress);
    ~BusStartedProcess();
    BusStartedProcess(const BusStartedProcess&) = delete;
    BusStartedProcess& operator=(const BusStartedProcess&) = delete;

    bool held() const { return pid_ > 0; }
    // False when none is held or the signal could not be sent.
    bool signal(int number);
    // Waits up to `limit` until it has ended (gone, or ended and not yet
    // reaped by whoever adopted it).
    bool waitEnded(std::chrono::milliseconds limit);

private:
    pid_t pid_ = 0;
    // -1 where the kernel (or a tool the test runs under) offers no process
    // descriptor: the process is then named by its number.
    int handle_ = -1;
};

}  // namespace tovren::testkit

#pragma once
// A D-Bus daemon of a test's own, stopped when the object goes. It speaks
// with the session bus's configuration, so it can stand in for either bus.
#include <string>

#include <sys/types.h>

namespace tovren::testkit {

class PrivateBus {
public:
    // True when dbus-daemon is installed.
    static bool available();

    // Starts the daemon; throws std::runtime_error when it does not start.
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // The address clients connect to ("unix:path=...,guid=...").
    const std::string& address() const { return address_; }

private:
    std::string address_;
    pid_t pid_ = 0;
};

}  // namespace tovren::testkit

#pragma once
// A D-Bus daemon of a test's own, stopped when the object goes. It speaks
// as a session bus, so it can stand in for either bus. Services the bus
// starts by activation inherit the environment of the process that made it
// (set HOME and the XDG folders first).
#include <string>
#include <vector>

#include <sys/types.h>

namespace tovren::testkit {

class PrivateBus {
public:
    // True when dbus-daemon is installed.
    static bool available();

    // The session bus's own configuration: every installed service can be
    // started by activation. Throws std::runtime_error when it does not start.
    PrivateBus();
    // A bus that starts only the named services (their files in
    // /usr/share/dbus-1/services, for example
    // "org.gnome.evolution.dataserver.Sources5"), so that nothing else of
    // the desktop (portals, the accessibility bus) comes up on it. An
    // absolute path ending in ".service" is a service file of the test's
    // own, taken as it is.
    // `launcher`, when given, starts the daemon (a command line the
    // daemon's own is appended to, such as /usr/bin/env with the variables
    // its services get).
    explicit PrivateBus(const std::vector<std::string>& activatable,
                        const std::vector<std::string>& launcher = {});
    // The session bus's own configuration, its socket in `folder`, the
    // daemon started by `launcher` (a command line the daemon's own is
    // appended to, such as one that runs it inside a Debian root).
    PrivateBus(const std::vector<std::string>& launcher, const std::string& folder);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // The address clients connect to ("unix:path=...,guid=...").
    const std::string& address() const { return address_; }
    // For a bus with chosen services: a folder laid out as an XDG data
    // folder, whose dbus-1/services holds the bus's service files, as a
    // session bus reads those of each folder of XDG_DATA_DIRS; empty for
    // the others.
    std::string dataFolder() const;

private:
    void start(const std::string& configuration,
               const std::vector<std::string>& launcher = {});

    std::string address_;
    pid_t pid_ = 0;
    std::string folder_;  // the configuration of a bus with chosen services
};

}  // namespace tovren::testkit

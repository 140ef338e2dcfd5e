#pragma once
// A private Secret Service for tests: a session bus and an unlocked
// gnome-keyring-daemon in a temporary home. It is started once per test
// process (libsecret and GDBus keep their first bus connection for the life
// of the process) and stopped when the process exits.
#include <string>

namespace tovren::testkit {

class PrivateSecretService {
public:
    enum class State { notInstalled, failed, ready };

    // Starts the service the first time; later calls answer the same state.
    // Sets HOME, the XDG folders and DBUS_SESSION_BUS_ADDRESS of this process
    // (the bus passes its environment to the services it starts).
    static State startOnce();

    // Runs a shell command and answers its standard output (for tools such
    // as secret-tool that look at the items from outside).
    static std::string run(const std::string& command);
};

}  // namespace tovren::testkit

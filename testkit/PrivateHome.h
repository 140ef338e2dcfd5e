#pragma once
// A home of the test process's own: a temporary folder with home, config,
// data, cache and runtime folders, named by HOME and the XDG variables, and
// GSettings kept in memory. Desktop services a private bus starts inherit
// it, so nothing a test does reaches the person's files.
#include <filesystem>
#include <optional>

namespace tovren::testkit {

// Makes the folders under a new "/tmp/<prefix>XXXXXX" and points the
// environment at them (and unsets DBUS_SESSION_BUS_ADDRESS, so no client
// reaches the person's bus by accident). nullopt when no folder could be
// made. The caller removes the folder when it is done.
std::optional<std::filesystem::path> adoptPrivateHome(const char* prefix);

}  // namespace tovren::testkit

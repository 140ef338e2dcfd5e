/*
 * Builds a fresh folder tree under /tmp and points this process's environment at it, without
 * keeping the old values.
 */
#include "testkit/PrivateHome.h"

#include <stdlib.h>

#include <string>

namespace tovren::testkit {

namespace fs = std::filesystem;

std::optional<fs::path> adoptPrivateHome(const char* prefix) {
    std::string pattern = std::string("/tmp/") + prefix + "XXXXXX";
    // mkdtemp writes the final name over the X's, so `pattern` becomes the path.
    if (!::mkdtemp(pattern.data())) return std::nullopt;
    const fs::path root = pattern;
    for (const char* folder : {"home", "config", "data", "cache", "runtime"})
        fs::create_directories(root / folder);
    // The XDG specification requires mode 0700 for the runtime folder.
    fs::permissions(root / "runtime", fs::perms::owner_all);
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    return root;
}

}  // namespace tovren::testkit

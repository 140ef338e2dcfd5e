#pragma once
// nginx as a real mirror: a private instance in one process (no master, no
// daemon) on a free loopback port, serving a folder as it is. nginx honours
// byte ranges, so it answers segment requests as a CDN would. Stopped and
// reaped when the object goes.
#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/types.h>

namespace tovren::testkit {

class NginxMirror {
public:
    // Serves `folder`; work files go to `scratch`. Throws when nginx does
    // not start accepting within ten seconds.
    NginxMirror(const std::filesystem::path& folder, const std::filesystem::path& scratch);
    ~NginxMirror();
    NginxMirror(const NginxMirror&) = delete;
    NginxMirror& operator=(const NginxMirror&) = delete;

    static bool available();
    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const;
    // One line per request: the combined format, then the serial number of
    // the connection that carried it.
    std::filesystem::path accessLog() const { return scratch_ / "access.log"; }

private:
    std::filesystem::path scratch_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace tovren::testkit

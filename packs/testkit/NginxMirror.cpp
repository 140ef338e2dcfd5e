/*
 * Starts a real nginx on a loopback port with a configuration written for this one instance, and
 * returns from the constructor only once a connection succeeds. The port chosen at the start goes
 * into both the configuration and the URLs. The child's process id ties the rest together: the
 * start-up loop uses it to notice an early exit, and the destructor to stop and reap the process.
 */
#include "packs/testkit/NginxMirror.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testkit/FreePort.h"

extern char** environ;

namespace tovren::testkit {

namespace {

constexpr const char* nginxPath = "/usr/sbin/nginx";

// Makes a real connection and drops it at once; nothing is sent. A failed socket call also ends as
// false, since connect then fails on the bad descriptor.
bool accepting(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

// Looks only at whether the binary exists and may be executed, so a test can skip itself before
// constructing a mirror.
bool NginxMirror::available() { return ::access(nginxPath, X_OK) == 0; }

NginxMirror::NginxMirror(const std::filesystem::path& folder, const std::filesystem::path& scratch)
    : scratch_(scratch) {
    std::filesystem::create_directories(scratch_);
    port_ = freePort();
    const auto s = scratch_.string();
    std::ofstream config(scratch_ / "nginx.conf");
    // With no master and no daemon, the spawned process is nginx itself, so its id is the right
    // one to wait for and signal. The log, pid and temporary paths point into the scratch folder
    // to keep instances apart.
    config << "master_process off;\n"
           << "daemon off;\n"
           << "worker_processes 1;\n"
           << "pid " << s << "/nginx.pid;\n"
           << "error_log " << s << "/error.log;\n"
           << "events { worker_connections 256; }\n"
           << "http {\n"
           // The combined format and the connection's serial number, so a
           // test can tell which requests shared a connection.
           << "  log_format mirror '$remote_addr - $remote_user [$time_local] \"$request\" "
              "$status $body_bytes_sent \"$http_referer\" \"$http_user_agent\" $connection';\n"
           << "  access_log " << s << "/access.log mirror;\n"
           << "  client_body_temp_path " << s << "/body;\n"
           << "  proxy_temp_path " << s << "/proxy;\n"
           << "  fastcgi_temp_path " << s << "/fastcgi;\n"
           << "  uwsgi_temp_path " << s << "/uwsgi;\n"
           << "  scgi_temp_path " << s << "/scgi;\n"
           << "  types { application/octet-stream seg; application/json json; }\n"
           << "  sendfile on;\n"
           << "  server {\n"
           << "    listen 127.0.0.1:" << port_ << ";\n"
           << "    root " << folder.string() << ";\n"
           << "  }\n"
           << "}\n";
    // Closed before the spawn so that the buffered text is on disk when nginx reads it.
    config.close();
    std::vector<std::string> args = {nginxPath, "-p", s, "-c", s + "/nginx.conf"};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must stay unchanged until the spawn; the null
    // pointer ends the list.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, nginxPath, nullptr, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("nginx mirror: cannot start nginx");
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!accepting(port_)) {
        int status = 0;
        // A non-blocking check: if nginx quits, for instance over a bad configuration or a taken
        // port, the failure shows at the next 10 ms step rather than after the full ten seconds.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("nginx mirror: nginx exited");
        }
        if (std::chrono::steady_clock::now() > until) {
            throw std::runtime_error("nginx mirror: nginx does not accept");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

NginxMirror::~NginxMirror() {
    // kill() with 0 or -1 would signal a whole group of processes instead of one child.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Blocks until nginx has ended, so no zombie is left and the port is free again afterwards.
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

std::string NginxMirror::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace tovren::testkit

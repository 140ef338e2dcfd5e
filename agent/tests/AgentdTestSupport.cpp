/*
 * Builds a throwaway application bundle on disk whose helper is a shell script, and receives what
 * the fake daemon reports. A test makes a FakeBundle, picks a behaviour with daemon() and passes
 * the port of a ReportListener; the behaviour travels through a JSON file written beside the
 * helper. The listener must exist before the daemon is started, since its port goes into that
 * file.
 */
#include "agent/tests/AgentdTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tovren::agentdtest {

namespace fs = std::filesystem;

ReportListener::ReportListener() {
    // A free port (never one of a person's running copy) that another test
    // may take first: then the next one.
    do {
        listener_ = std::make_unique<testkit::PortHolder>(freePort());
    } while (!listener_->bound());
}

ReportListener::~ReportListener() = default;

// The limit applies to the wait for a connection and again to each wait for more bytes, so the
// call can last longer than `limit`. Reading stops when the peer closes, on an error or after a
// silent limit; whatever arrived is then parsed, and text that is not whole JSON gives nullopt.
std::optional<nlohmann::json> ReportListener::next(std::chrono::milliseconds limit) {
    pollfd watch{listener_->fd(), POLLIN, 0};
    if (::poll(&watch, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    const int connection = ::accept4(listener_->fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        pollfd readable{connection, POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(limit.count())) <= 0) break;
        const ssize_t n = ::read(connection, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(connection);
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

// The temporary stream is closed at the end of its statement, so the text is on disk before the
// mode changes. Setting the mode explicitly makes the result independent of the umask.
void writeFile(const fs::path& path, const std::string& text, fs::perms mode) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, mode);
}

std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

void addFakeDaemon(const fs::path& bundle, const FakeBundleOptions& options) {
    const fs::path resources = bundle / "Contents" / "Resources";
    const fs::path helper = bundle / "Contents" / "Helpers" / "Tovren";
    fs::create_directories(resources);
    if (options.script) writeFile(resources / "agentd" / "agentd.mjs", "// the daemon\n");
    if (options.mcpEntry) writeFile(resources / "agentd" / "mcp-main.mjs", "// mcp entry v2\n");
    fs::create_directories(helper.parent_path());
    if (options.helper) {
        std::string body = options.helperBody;
        // The script picks its answer by the first argument. The node path is printed with a blank
        // on each side, so a caller has to trim it. `exec` lets the fake daemon take over the
        // shell's process id, so signals and the exit status pass directly; other arguments end
        // with 64.
        if (body.empty()) {
            body =
                "#!/bin/sh\n"
                "case \"$1\" in\n"
                "--version) printf '%s\\n' '" +
                options.version +
                "'; exit 0;;\n"
                "--tovren-node-path) printf ' /opt/fake/bin/node \\n'; exit 0;;\n"
                "--disable-sigusr1) exec /usr/bin/python3 \"$(dirname \"$0\")/fake-agentd.py\" "
                "\"$@\";;\n"
                "esac\n"
                "exit 64\n";
        }
        writeFile(helper, body, options.helperExecutable ? fs::perms(0755) : fs::perms(0644));
        fs::copy_file(TOVREN_AGENTD_TEST_DATA "/fake-agentd.py",
                      helper.parent_path() / "fake-agentd.py",
                      fs::copy_options::overwrite_existing);
    }
    // Writes a first configuration, so the fake daemon has one even when a test never picks a
    // behaviour.
    configureFakeDaemon(bundle, "exit", 0, 0);
}

void configureFakeDaemon(const fs::path& bundle, const std::string& mode, unsigned short reportPort,
                         int status) {
    nlohmann::json config = {{"mode", mode}, {"status", status}};
    // Port 0 means no reporting: the key is left out.
    if (reportPort) config["report"] = reportPort;
    writeFile(bundle / "Contents" / "Helpers" / "fake-agentd.json", config.dump());
}

FakeBundle::FakeBundle(FakeBundleOptions options) {
    char pattern[] = "/tmp/agentd-test-XXXXXX";
    // mkdtemp fills in the X characters in place; canonical then resolves symbolic links, so the
    // paths built from folder_ compare equal to resolved ones.
    folder_ = fs::canonical(::mkdtemp(pattern));
    fs::create_directories(home());
    addFakeDaemon(bundle(), options);
}

FakeBundle::~FakeBundle() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

void FakeBundle::daemon(const std::string& mode, unsigned short reportPort, int status) {
    configureFakeDaemon(bundle(), mode, reportPort, status);
}

}  // namespace tovren::agentdtest

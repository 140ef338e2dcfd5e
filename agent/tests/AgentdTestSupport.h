#pragma once
// A bundle of the tests' own for the agent daemon's start-up: the daemon
// script, the MCP entry and a fake helper that answers the version questions
// and otherwise runs the fake daemon (tests/data/fake-agentd.py), which
// reports what it was given over a loopback connection.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "testkit/FreePort.h"
#include "testkit/PortHolder.h"
#include "testkit/ScopedVariable.h"

namespace tovren::agentdtest {

using testkit::freePort;
using testkit::ScopedVariable;

// A listening loopback socket on a free port that accepts one connection and
// reads it to its end.
class ReportListener {
public:
    ReportListener();
    ~ReportListener();
    unsigned short port() const { return listener_->port(); }
    // The next report as JSON; nullopt when none arrives within `limit`.
    std::optional<nlohmann::json> next(std::chrono::milliseconds limit);

private:
    std::unique_ptr<testkit::PortHolder> listener_;
};

struct FakeBundleOptions {
    std::string version = "v22.14.0";  // the helper's answer to --version
    bool script = true;                // Resources/agentd/agentd.mjs
    bool mcpEntry = true;              // Resources/agentd/mcp-main.mjs
    bool helper = true;                // Contents/Helpers/Tovren
    bool helperExecutable = true;
    std::string helperBody;  // replaces the fake helper when not empty
};

// Adds the daemon script, the MCP entry and the fake helper (answering
// `version`) with the fake daemon to the bundle at `bundle`; the daemon then
// behaves as configureFakeDaemon says.
void addFakeDaemon(const std::filesystem::path& bundle, const FakeBundleOptions& options = {});
void configureFakeDaemon(const std::filesystem::path& bundle, const std::string& mode,
                         unsigned short reportPort, int status = 0);

class FakeBundle {
public:
    explicit FakeBundle(FakeBundleOptions options = {});
    ~FakeBundle();

    // How the fake daemon behaves ("listen", "ignore-term", "exit", "kill")
    // and where it reports.
    void daemon(const std::string& mode, unsigned short reportPort, int status = 0);

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path bundle() const { return folder_ / "Tovren.app"; }
    std::filesystem::path resources() const { return bundle() / "Contents" / "Resources"; }
    std::filesystem::path helper() const { return bundle() / "Contents" / "Helpers" / "Tovren"; }
    std::filesystem::path home() const { return folder_ / "home"; }

private:
    std::filesystem::path folder_;
};

void writeFile(const std::filesystem::path& path, const std::string& text,
               std::filesystem::perms mode = std::filesystem::perms(0644));
std::string readFile(const std::filesystem::path& path);

}  // namespace tovren::agentdtest

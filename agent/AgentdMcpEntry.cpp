// The stable MCP entry: the bundle's MCP entry script copied to a place whose
// path does not depend on where the bundle lies.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "agent/AgentdInstaller.h"
#include "support/Log.h"
#include "support/SerialQueue.h"

namespace tovren {

namespace fs = std::filesystem;

fs::path AgentdInstaller::installStableMcpEntry(const fs::path& bundled, const fs::path& support) {
    const fs::path source = bundled / "mcp-main.mjs";
    std::error_code error;
    if (!fs::exists(source, error)) throw AgentdInstallError("bundled mcp-main.mjs is missing");

    const fs::path folder = support / "agentd";
    const fs::path destination = folder / "mcp-main.mjs";
    // The process id keeps two copies of the application from sharing one
    // temporary file.
    const fs::path temporary = folder / (".mcp-main.mjs." + std::to_string(::getpid()) + ".new");
    try {
        fs::create_directories(folder);
        fs::remove(temporary, error);
        fs::copy_file(source, temporary);
        fs::permissions(temporary, fs::perms(0644));
    } catch (const fs::filesystem_error& failure) {
        throw AgentdInstallError(failure.what());
    }
    // One rename: a reader sees the old entry or the new one, never a part.
    if (std::rename(temporary.c_str(), destination.c_str()) != 0) {
        const int number = errno;
        fs::remove(temporary, error);
        throw AgentdInstallError(std::strerror(number));
    }
    return destination;
}

void AgentdInstaller::installBundledMcpEntry() {
    requireStartupQueue("installBundledMcpEntry");
    if (context_.skipInstall) return;
    // Nothing to install where the build has no daemon; the start says so.
    if (!daemonInBuild()) return;
    std::error_code error;
    fs::create_directories(context_.support, error);
    if (error) {
        logLine("agentd: stable MCP entry not installed: " + error.message());
        return;
    }
    try {
        stableMcpEntry_ =
            installStableMcpEntry(*context_.resources / "agentd", context_.support / "Tovren");
    } catch (const AgentdInstallError& failure) {
        logLine(std::string("agentd: stable MCP entry not installed: ") + failure.what());
    }
}

}  // namespace tovren

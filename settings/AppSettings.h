#pragma once
// What the application takes from its environment and command line, read
// once at start-up and handed to the subsystems that need it. Nothing below
// start-up reads the environment for these values: tests build the record
// they want.
//
// A subsystem that needs another value (its own port, folder or flag) adds a
// field here with the installed copy's default and fills it in read(); its
// code takes the record, or just the field, as a parameter.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "settings/LaunchFlags.h"
#include "support/LocalPorts.h"

namespace tovren {

struct AppSettings {
    using Environment = std::map<std::string, std::string, std::less<>>;

    // TOVREN_PORT: the local server's loopback port.
    unsigned short port = installedServerPort;
    // TOVREN_AGENT_PORT: where the agent daemon listens.
    unsigned short agentPort = installedAgentPort;
    // TOVREN_HEALTH_PORT: where the health sidecar listens.
    unsigned short healthPort = installedHealthPort;
    // TOVREN_INSTALLED_PORT: the port of the installed copy, the one that
    // writes the person's desktop entry and claims the tovren scheme (a
    // test of that sets it to its own port, never binding the real one).
    unsigned short installedPort = installedServerPort;
    // TOVREN_NODE_BIN: the Node.js executable to try first.
    std::optional<std::string> nodeBin;
    // The whole environment, for the children that inherit it.
    Environment environment;
    // TOVREN_DATA_DIR when set and not empty: the workspaces folder itself
    // (a test run's whole data folder).
    std::optional<std::filesystem::path> dataDir;
    // TOVREN_WEB_URL: a development server that serves the page instead of
    // the bundle (set but empty is kept: start-up refuses it).
    std::optional<std::string> webUrl;
    // TOVREN_SKIP_AGENTD_INSTALL and TOVREN_SKIP_CLI_INSTALL, each when it is
    // "1": the agent daemon (with its stable MCP entry), or the command-line
    // tool, is not installed.
    bool skipAgentdInstall = false;
    bool skipCliInstall = false;
    // TOVREN_PACKS_NO_METERED_FILL when it is "1": no background sound-pack
    // downloads on a metered link (pieces being played are still fetched).
    bool packsNoFillOnMetered = false;
    // TOVREN_PACKS_PUBLIC_KEY and TOVREN_PACKS_INDEX_URL: the sound-pack
    // catalogue's key and addresses in place of the bundle's (a test run
    // only counts them).
    std::optional<std::string> packsPublicKey;
    std::optional<std::string> packsIndexURL;
    // TOVREN_QA_CLI_BIN: the stub command-line tool of a test run's daemon.
    std::optional<std::string> qaCliBin;
    // TOVREN_QA_AUTH_BROWSER: which browser a health test run opens the
    // vendors' sign-in in.
    std::optional<std::string> qaAuthBrowser;
    // The command-line flags.
    LaunchFlags flags;

    // Ports read whole as a decimal number from 1 to 65535 (an optional
    // leading "+"); anything else keeps the default.
    static AppSettings read(const Environment& environment,
                            const std::vector<std::string>& arguments);
    // The same from this process's environment and recorded command line.
    static AppSettings fromProcess();

    // The folder of the workspace documents: dataDir, else
    // <application data folder>/workspaces.
    std::filesystem::path workspaceFolder() const;
    // The sound-pack folder: dataDir/packs, else the packs folder of the
    // application data folder found from `environment`
    // ($XDG_DATA_HOME/Tovren/packs, ~/.local/share/Tovren/packs; under the
    // root without any home folder). Creates nothing.
    std::filesystem::path packsFolder() const;
};

}  // namespace tovren

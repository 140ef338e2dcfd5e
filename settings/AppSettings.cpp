/*
 * Turns environment variables and command-line arguments into one settings record, and works out
 * the data folders from it. fromProcess gathers the real process's values and hands them to read,
 * which uses nothing but its two parameters, so a test can pass its own. Unset variables leave the
 * record's defaults or empty optionals in place, and the folder methods later rely on the
 * environment copy that read stores.
 */
#include "settings/AppSettings.h"

#include "support/AppDataFolder.h"
#include "support/Environment.h"

namespace tovren {
namespace {

// Null means unset, while a variable set to nothing gives a pointer to an empty string. The
// pointer leads into the map and is good only while that entry lives.
const std::string* lookup(const AppSettings::Environment& environment, std::string_view name) {
    const auto found = environment.find(name);
    return found == environment.end() ? nullptr : &found->second;
}

unsigned short portOr(const AppSettings::Environment& environment, std::string_view name,
                      unsigned short fallback) {
    const std::string* text = lookup(environment, name);
    if (!text) return fallback;
    return parsePort(*text).value_or(fallback);
}

}  // namespace

AppSettings AppSettings::read(const Environment& environment,
                              const std::vector<std::string>& arguments) {
    AppSettings settings;
    settings.port = portOr(environment, "TOVREN_PORT", installedServerPort);
    settings.agentPort = portOr(environment, "TOVREN_AGENT_PORT", installedAgentPort);
    settings.healthPort = portOr(environment, "TOVREN_HEALTH_PORT", installedHealthPort);
    // Falls back to the constant, not to settings.port: setting TOVREN_PORT alone moves the server
    // but leaves this port at its default.
    settings.installedPort = portOr(environment, "TOVREN_INSTALLED_PORT", installedServerPort);
    if (const std::string* nodeBin = lookup(environment, "TOVREN_NODE_BIN"))
        settings.nodeBin = *nodeBin;
    settings.environment = environment;
    // An empty value counts as unset, or packsFolder would return the relative path packs.
    if (const std::string* dataDir = lookup(environment, "TOVREN_DATA_DIR");
        dataDir && !dataDir->empty())
        settings.dataDir = std::filesystem::path(*dataDir);
    if (const std::string* webUrl = lookup(environment, "TOVREN_WEB_URL"))
        settings.webUrl = *webUrl;
    // Only the exact text 1 switches a flag on; true or an empty value leaves it off.
    auto isOne = [&](std::string_view name) {
        const std::string* value = lookup(environment, name);
        return value && *value == "1";
    };
    settings.skipAgentdInstall = isOne("TOVREN_SKIP_AGENTD_INSTALL");
    settings.skipCliInstall = isOne("TOVREN_SKIP_CLI_INSTALL");
    settings.packsNoFillOnMetered = isOne("TOVREN_PACKS_NO_METERED_FILL");
    if (const std::string* key = lookup(environment, "TOVREN_PACKS_PUBLIC_KEY"))
        settings.packsPublicKey = *key;
    if (const std::string* urls = lookup(environment, "TOVREN_PACKS_INDEX_URL"))
        settings.packsIndexURL = *urls;
    if (const std::string* cli = lookup(environment, "TOVREN_QA_CLI_BIN")) settings.qaCliBin = *cli;
    if (const std::string* browser = lookup(environment, "TOVREN_QA_AUTH_BROWSER"))
        settings.qaAuthBrowser = *browser;
    settings.flags = LaunchFlags::from(arguments);
    return settings;
}

AppSettings AppSettings::fromProcess() {
    Environment environment;
    // If a name comes twice, emplace keeps the first value.
    for (auto& [name, value] : environmentPairs())
        environment.emplace(std::move(name), std::move(value));
    return read(environment, CommandLine::arguments());
}

std::filesystem::path AppSettings::workspaceFolder() const {
    if (dataDir) return *dataDir;
    return applicationDataFolder() / "workspaces";
}

std::filesystem::path AppSettings::packsFolder() const {
    if (dataDir) return *dataDir / "packs";
    // Answers from the stored environment, so the record passed to read decides the folder.
    const auto variable = [this](const char* name) -> std::optional<std::string> {
        const std::string* value = lookup(environment, name);
        return value ? std::optional<std::string>(*value) : std::nullopt;
    };
    // Without any home folder, the data folder stands under the root.
    return applicationDataFolder(variable).value_or(std::filesystem::path("/") / ".local" /
                                                    "share" / "Tovren") /
           "packs";
}

}  // namespace tovren

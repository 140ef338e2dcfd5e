/*
 * Checks how settings are read from a map of variables and an argument list: which values count,
 * what replaces the others, and which folders follow. Tests of a single variable pass it through a
 * small helper and compare one field. The workspace folder test also changes the process
 * environment, and a guard object puts the old values back.
 */
#include "settings/AppSettings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

namespace tovren {
namespace {

namespace fs = std::filesystem;

// No value leaves the variable out of the map, while an empty string puts it in as empty; several
// tests rely on telling the two apart.
AppSettings withVariable(const char* name, const std::optional<std::string>& value) {
    AppSettings::Environment environment;
    if (value) environment.emplace(name, *value);
    return AppSettings::read(environment, {"tovren"});
}

TEST(AppSettings, PortsReadWholeElseTheInstalledPorts) {
    // 65535 is the highest port an unsigned short can hold on this platform, and 65536 must give
    // the default rather than wrap to 0. A leading plus is accepted, but a space on either side, a
    // minus or a trailing letter rejects the whole value.
    const std::vector<std::pair<std::optional<std::string>, unsigned short>> cases = {
        {"8080", 8080},   {"+8080", 8080},  {"65535", 65535}, {std::nullopt, 55180},
        {"", 55180},      {"0", 55180},     {"65536", 55180}, {"80a", 55180},
        {" 8080", 55180}, {"8080 ", 55180}, {"-8080", 55180}, {"99999999999999999999", 55180},
    };
    for (const auto& [value, port] : cases) {
        EXPECT_EQ(withVariable("TOVREN_PORT", value).port, port) << value.value_or("(unset)");
    }
    for (const char* value : {"0", "70000", "abc", ""}) {
        EXPECT_EQ(withVariable("TOVREN_AGENT_PORT", value).agentPort, 55181) << value;
    }
    EXPECT_EQ(withVariable("TOVREN_AGENT_PORT", "+55191").agentPort, 55191);
    EXPECT_EQ(withVariable("TOVREN_AGENT_PORT", std::nullopt).agentPort, 55181);
    // One variable does not move the other port.
    EXPECT_EQ(withVariable("TOVREN_AGENT_PORT", "56001").port, 55180);
    // The installed port is a separate value again: setting it leaves port at 55180, and setting
    // TOVREN_PORT leaves it at 55180.
    EXPECT_EQ(withVariable("TOVREN_INSTALLED_PORT", "56002").installedPort, 56002);
    EXPECT_EQ(withVariable("TOVREN_INSTALLED_PORT", "56002").port, 55180);
    EXPECT_EQ(withVariable("TOVREN_PORT", "56003").installedPort, 55180);
    EXPECT_EQ(withVariable("TOVREN_INSTALLED_PORT", "x").installedPort, 55180);
}

TEST(AppSettings, WebUrlKeepsAnEmptyValueAndFlagsComeFromTheArguments) {
    EXPECT_EQ(withVariable("TOVREN_WEB_URL", std::nullopt).webUrl, std::nullopt);
    EXPECT_EQ(withVariable("TOVREN_WEB_URL", "").webUrl, "");
    // The flag stands both first and third; only the third counts, and the plain word between them
    // does no harm.
    const AppSettings settings =
        AppSettings::read({}, {"--qa-isolated", "tovren", "--qa-isolated", "--qa-health"});
    // argv[0] is the program, not a flag.
    EXPECT_TRUE(settings.flags.isolated);
    EXPECT_TRUE(settings.flags.health);
    EXPECT_FALSE(settings.flags.agentd);
    EXPECT_FALSE(AppSettings::read({}, {"--qa-isolated"}).flags.isolated);
}

TEST(AppSettings, InstallSkipsOnlyForOneAndTestRunValuesAsGiven) {
    for (const char* name : {"TOVREN_SKIP_AGENTD_INSTALL", "TOVREN_SKIP_CLI_INSTALL"}) {
        SCOPED_TRACE(name);
        const bool agentd = std::string_view(name) == "TOVREN_SKIP_AGENTD_INSTALL";
        // Returns the field that belongs to the variable under test, after checking that the other
        // one stayed false.
        const auto skipped = [&](const std::optional<std::string>& value) {
            const AppSettings settings = withVariable(name, value);
            // Each variable skips its own installation only.
            EXPECT_FALSE(agentd ? settings.skipCliInstall : settings.skipAgentdInstall);
            return agentd ? settings.skipAgentdInstall : settings.skipCliInstall;
        };
        EXPECT_TRUE(skipped("1"));
        for (const auto& value :
             {std::optional<std::string>("true"), std::optional<std::string>("yes"),
              std::optional<std::string>(""), std::optional<std::string>()})
            EXPECT_FALSE(skipped(value)) << value.value_or("(unset)");
    }
    EXPECT_EQ(withVariable("TOVREN_QA_CLI_BIN", "/tmp/cli").qaCliBin, "/tmp/cli");
    EXPECT_EQ(withVariable("TOVREN_QA_CLI_BIN", std::nullopt).qaCliBin, std::nullopt);
    EXPECT_EQ(withVariable("TOVREN_QA_AUTH_BROWSER", "").qaAuthBrowser, "");
    EXPECT_EQ(withVariable("TOVREN_QA_AUTH_BROWSER", std::nullopt).qaAuthBrowser, std::nullopt);
}

// Sets an environment variable for the object's life, then restores it.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        // The old value is copied into a string because setenv may invalidate the pointer that
        // getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~ScopedVariable() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    // Only the pointer is kept, so the name must outlive the object; the string literals used here
    // do.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(AppSettings, DataDirNamesTheWorkspaceFolderItselfElseTheXdgDataHome) {
    std::random_device random;
    const fs::path scratch =
        fs::temp_directory_path() / ("tovren-settings-" + std::to_string(random()));
    EXPECT_EQ(withVariable("TOVREN_DATA_DIR", (scratch / "qa").string()).workspaceFolder(),
              scratch / "qa");
    {
        // The map passed to read holds no XDG_DATA_HOME, so the expected path can only come from
        // the process variable set here. The end of the block restores it before the next case
        // starts.
        ScopedVariable xdg("XDG_DATA_HOME", (scratch / "xdg").c_str());
        EXPECT_EQ(withVariable("TOVREN_DATA_DIR", "").workspaceFolder(),
                  scratch / "xdg" / "Tovren" / "workspaces");
    }
    {
        // A relative XDG_DATA_HOME is passed over, so the path is built from HOME.
        ScopedVariable xdg("XDG_DATA_HOME", "relative/ignored");
        ScopedVariable home("HOME", (scratch / "home").c_str());
        EXPECT_EQ(withVariable("TOVREN_DATA_DIR", std::nullopt).workspaceFolder(),
                  scratch / "home" / ".local" / "share" / "Tovren" / "workspaces");
    }
}

TEST(AppSettings, PacksFolderFromTheEnvironmentRead) {
    struct Case {
        AppSettings::Environment environment;
        fs::path expected;
    };
    // Here the variables come from the map itself. A data folder gets packs directly below it,
    // while the fallbacks put Tovren in between: /srv/t gives /srv/t/packs, but /x gives
    // /x/Tovren/packs.
    const Case cases[] = {
        {{{"TOVREN_DATA_DIR", "/srv/t"}, {"XDG_DATA_HOME", "/x"}}, "/srv/t/packs"},
        {{{"TOVREN_DATA_DIR", ""}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/x/Tovren/packs"},
        {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/h"}}, "/h/.local/share/Tovren/packs"},
        {{{"HOME", "/h"}}, "/h/.local/share/Tovren/packs"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AppSettings::read(c.environment, {"tovren"}).packsFolder(), c.expected);
    // Without any variable the password database names the home folder.
    EXPECT_EQ(AppSettings::read({}, {"tovren"}).packsFolder().filename(), "packs");
}

TEST(AppSettings, PacksCatalogueReplacementsAsGiven) {
    // The text is expected back unchanged, and an unset variable gives no value rather than an
    // empty one.
    EXPECT_EQ(withVariable("TOVREN_PACKS_PUBLIC_KEY", "a2V5").packsPublicKey, "a2V5");
    EXPECT_EQ(withVariable("TOVREN_PACKS_PUBLIC_KEY", std::nullopt).packsPublicKey, std::nullopt);
    EXPECT_EQ(withVariable("TOVREN_PACKS_INDEX_URL", "http://127.0.0.1:9/a.json").packsIndexURL,
              "http://127.0.0.1:9/a.json");
    EXPECT_EQ(withVariable("TOVREN_PACKS_INDEX_URL", std::nullopt).packsIndexURL, std::nullopt);
}

TEST(AppSettings, MeteredFillIsHeldBackOnlyWhenAskedFor) {
    // An empty argument list, without even a program name, is accepted too.
    EXPECT_FALSE(AppSettings::read({}, {}).packsNoFillOnMetered);
    EXPECT_TRUE(withVariable("TOVREN_PACKS_NO_METERED_FILL", "1").packsNoFillOnMetered);
    EXPECT_FALSE(withVariable("TOVREN_PACKS_NO_METERED_FILL", "yes").packsNoFillOnMetered);
}

}  // namespace
}  // namespace tovren

/*
 * Checks how the home folder and the application's data folder are chosen from environment
 * variables and the password database. Both tests pass in a lookup function backed by a table row,
 * so the process environment is never changed. The second test still reads the real password
 * database, because applicationDataFolder is given no substitute for it.
 */
#include "support/AppDataFolder.h"

#include <map>

#include <gtest/gtest.h>

namespace tovren {
namespace {

using Path = std::optional<std::filesystem::path>;

// HOME and the password database's entry decide the home folder, and the
// data folder beneath it, by one rule.
TEST(HomeFolder, AbsoluteHomeElseAbsoluteEntry) {
    struct Case {
        std::optional<std::string> home;
        Path entry;
        Path expected;
    };
    // "/" counts as absolute and is kept, while "~ann" is not expanded and counts as relative. A
    // relative entry is no better than none, so both can end in nullopt.
    const Case cases[] = {
        {"/home/ann", "/home/entry", "/home/ann"},    {"/", "/home/entry", "/"},
        {std::nullopt, "/home/entry", "/home/entry"}, {"", "/home/entry", "/home/entry"},
        {"ann", "/home/entry", "/home/entry"},        {"./ann", "/home/entry", "/home/entry"},
        {"~ann", std::nullopt, std::nullopt},         {"ann", "relative/entry", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const VariableLookup variable = [&c](const char* name) -> std::optional<std::string> {
            return std::string_view(name) == "HOME" ? c.home : std::nullopt;
        };
        const HomeLookup entry = [&c] { return c.entry; };
        const std::string label = "HOME=" + c.home.value_or("(unset)") +
                                  " entry=" + (c.entry ? c.entry->string() : "(none)");
        EXPECT_EQ(homeFolder(variable, entry), c.expected) << label;
    }
}

TEST(ApplicationDataFolder, FollowsTheHomeRule) {
    const auto entry = passwordDatabaseHome();
    // The expectation follows the machine running the test: without an absolute entry, the rows
    // that fall back to it expect nullopt.
    const Path entryData =
        entry && entry->is_absolute() ? Path(*entry / ".local/share/Tovren") : std::nullopt;
    // An absolute XDG_DATA_HOME replaces the whole ".local/share" part; a relative one is ignored.
    const std::pair<std::map<std::string, std::string>, Path> cases[] = {
        {{{"HOME", "/home/ann"}}, "/home/ann/.local/share/Tovren"},
        {{{"HOME", "/home/ann"}, {"XDG_DATA_HOME", "/data"}}, "/data/Tovren"},
        {{{"HOME", "/home/ann"}, {"XDG_DATA_HOME", "data"}}, "/home/ann/.local/share/Tovren"},
        // A relative HOME is no home: the password database's entry stands.
        {{{"HOME", "ann"}}, entryData},
        {{{"HOME", ""}}, entryData},
    };
    for (const auto& [variables, expected] : cases) {
        const VariableLookup variable = [&](const char* name) -> std::optional<std::string> {
            const auto found = variables.find(name);
            // An absent variable and an empty one stay distinct here, which the last row needs.
            if (found == variables.end()) return std::nullopt;
            return found->second;
        };
        EXPECT_EQ(applicationDataFolder(variable), expected)
            << "HOME=" << (variables.contains("HOME") ? variables.at("HOME") : "(unset)");
    }
}

}  // namespace
}  // namespace tovren

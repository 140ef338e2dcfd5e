// The manual page says what this build does: what start-up does with each
// test flag without a test run, what the build leaves out, and nothing of
// the settings of the parts it leaves out.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "platform/BuildContents.h"
#include "platform/Bundle.h"
#include "settings/LaunchFlags.h"
#include "shell/CommandLineHelp.h"
#include "shell/LinkForwarding.h"
#include "support/LocalPorts.h"
#include "shell/StartupGate.h"
#include "support/AtomicFile.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;

// The page's text as a reader sees it: roff's escaped hyphens as hyphens,
// without font changes.
std::string manualText() {
    const FileRead read = readWholeFile(TOVREN_TEST_MANUAL_PAGE);
    EXPECT_EQ(read.status, FileRead::Status::ok) << TOVREN_TEST_MANUAL_PAGE;
    std::string text = std::regex_replace(read.bytes, std::regex(R"(\\-)"), "-");
    return std::regex_replace(text, std::regex(R"(\\f[BIRP])"), "");
}

// Each tagged paragraph (".TP"): its tag line and its body as one line.
struct Entry {
    std::string tag;
    std::string body;
};
std::vector<Entry> entries(const std::string& text) {
    std::vector<Entry> found;
    std::istringstream lines(text);
    std::string line;
    bool tagNext = false;
    bool inEntry = false;
    while (std::getline(lines, line)) {
        const bool macro = line.starts_with(".");
        if (line == ".TP") {
            found.emplace_back();
            tagNext = inEntry = true;
        } else if (macro && (line.starts_with(".SH") || line.starts_with(".SS") ||
                             line.starts_with(".PP"))) {
            inEntry = false;
        } else if (tagNext) {
            found.back().tag = line;
            tagNext = false;
        } else if (inEntry) {
            // A macro inside the body (".B tovren://") is body text.
            const auto words = macro ? line.substr(line.find(' ') + 1) : line;
            found.back().body += (found.back().body.empty() ? "" : " ") + words;
        }
    }
    return found;
}

std::vector<std::string> testFlagsIn(const std::string& text) {
    std::vector<std::string> flags;
    const std::regex flag("--qa-[a-z-]*[a-z]");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), flag);
         it != std::sregex_iterator(); ++it)
        flags.push_back(it->str());
    return flags;
}

LaunchFlags flagsOf(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "tovren");
    return LaunchFlags::from(arguments);
}

TEST(ManualPage, WhatItSaysOfEachTestFlagWithoutATestRunIsWhatStartUpDoes) {
    const std::string text = manualText();
    for (const std::string& flag : testFlagsIn(text))
        EXPECT_NE(flagsOf({flag}), LaunchFlags{}) << flag << " is no flag of start-up";

    const std::string refused = "Refused (exit status 7) without --qa-isolated.";
    const std::string ignored = "Ignored without --qa-isolated: Tovren starts as usual.";
    std::size_t told = 0;
    for (const Entry& entry : entries(text)) {
        for (const std::string& flag : testFlagsIn(entry.tag)) {
            if (flag == "--qa-isolated") continue;
            SCOPED_TRACE(flag);
            const bool saysRefused = entry.body.find(refused) != std::string::npos;
            const bool saysIgnored = entry.body.find(ignored) != std::string::npos;
            ASSERT_NE(saysRefused, saysIgnored) << "says neither or both: " << entry.body;
            const auto alone = StartupGate::checkFlags(flagsOf({flag}), BundleInfo());
            if (saysRefused) {
                ASSERT_TRUE(alone);
                EXPECT_EQ(alone->status, StartupGate::refusedStatus);
            } else {
                EXPECT_EQ(alone, std::nullopt) << alone->text;
            }
            EXPECT_EQ(StartupGate::checkFlags(flagsOf({flag, "--qa-isolated"}), BundleInfo()),
                      std::nullopt)
                << "the page says it goes with --qa-isolated alone";
            ++told;
        }
    }
    EXPECT_GT(told, 0u) << "the page says nothing of test flags";
}

// What --help prints is the page's list of options, and start-up takes each
// of them.
TEST(ManualPage, ListsTheOptionsHelpPrints) {
    const std::string text = manualText();
    const auto from = text.find(".SH OPTIONS");
    ASSERT_NE(from, std::string::npos);
    const auto to = text.find("\n.SH ", from);
    std::set<std::string> listed;
    const std::regex option(R"((^|[ ,"])(--?[a-z][a-z-]*))");
    for (const Entry& entry : entries(text.substr(from, to - from))) {
        for (auto it = std::sregex_iterator(entry.tag.begin(), entry.tag.end(), option);
             it != std::sregex_iterator(); ++it)
            listed.insert((*it)[2].str());
    }
    // "  -h, --help            print ...": the options before the gap.
    std::set<std::string> printed;
    std::istringstream lines(CommandLineHelp::options());
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("  -")) continue;
        std::istringstream names(line.substr(2, line.find("  ", 2) - 2));
        for (std::string name; std::getline(names >> std::ws, name, ',');) printed.insert(name);
    }
    EXPECT_GT(listed.size(), 5u);
    EXPECT_EQ(printed, listed);
    for (const std::string& name : printed)
        EXPECT_EQ(StartupGate::checkOptions({"tovren", name}), std::nullopt) << name;
}

// The name it gives for stopping a copy on another port by hand is the one
// that copy takes on the session bus.
TEST(ManualPage, NamesTheBusNameOfACopyOnAnotherPort) {
    const std::string text = manualText();
    const std::regex action(R"(gapplication action (@TOVREN_APP_ID@[^ ]*) stop-blocking)");
    std::vector<std::string> names;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), action);
         it != std::sregex_iterator(); ++it)
        names.push_back((*it)[1].str());
    EXPECT_EQ(names, (std::vector<std::string>{
                         LinkForwarding::applicationId("@TOVREN_APP_ID@", installedServerPort),
                         LinkForwarding::applicationId("@TOVREN_APP_ID@", 56000)}));
}

TEST(ManualPage, SaysWhatTheBuildLeavesOutAndNothingOfItsSettings) {
    const fs::path executable = fs::path(TOVREN_TEST_BUNDLE) / "Contents" / "MacOS" / "Tovren";
    const auto bundle = Bundle::containing(executable);
    ASSERT_TRUE(bundle);
    const BuildContents contents = BuildContents::of(bundle->resources());
    // As one line: the page breaks its sentences where it likes.
    const std::string text = std::regex_replace(manualText(), std::regex(R"(\s*\n\s*)"), " ");

    if (auto note = contents.leftOutNote()) {
        note->front() = 'T';
        EXPECT_NE(text.find(*note + "."), std::string::npos) << *note;
    }
    struct Setting {
        const char* name;
        bool shipped;
    };
    const Setting settings[] = {
        {"TOVREN_NODE_BIN", contents.agentDaemon},
        {"TOVREN_SKIP_AGENTD_INSTALL", contents.agentDaemon},
        {"TOVREN_QA_CLI_BIN", contents.agentDaemon},
        {"--qa-agentd", contents.agentDaemon},
        {"--qa-mcp", contents.agentDaemon},
        // The health sidecar is the daemon's script.
        {"TOVREN_HEALTH_PORT", contents.agentDaemon},
        {"TOVREN_QA_AUTH_BROWSER", contents.agentDaemon},
        {"--qa-health", contents.agentDaemon},
        {"TOVREN_SKIP_CLI_INSTALL", contents.commandLineTool},
    };
    for (const Setting& setting : settings) {
        if (!setting.shipped) {
            EXPECT_EQ(text.find(setting.name), std::string::npos)
                << setting.name << " belongs to what the build leaves out";
        }
    }
}

}  // namespace
}  // namespace tovren

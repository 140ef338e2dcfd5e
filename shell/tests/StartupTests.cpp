/*
 * Checks the decisions taken at start-up: which options, flags and bundle keys are refused,
 * whether a test run may use its folder, which web address is chosen, and what the waiting page
 * holds. A refusal carries a text and a status: 2 for an unknown option, 7 for flags and test
 * runs, 8 for the web address. Arguments, environment, folder and server start are passed in, so
 * the tests need no running app or server. Helpers that read a refusal also check its status, so a
 * right text with a wrong status still fails.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>

#include "settings/LaunchFlags.h"
#include "shell/StartupGate.h"
#include "shell/WaitingPage.h"
#include "shell/WebAddress.h"
#include "support/Json.h"
#include "testkit/TempFolder.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;

// LaunchFlags::from skips the first element as the program's name, so one is put in front; without
// it the first flag of a test would be ignored.
LaunchFlags flags(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "Tovren");
    return LaunchFlags::from(arguments);
}

BundleInfo bundle(Json dictionary = Json::object()) { return BundleInfo(std::move(dictionary)); }

// Gives nullopt when start-up may go on. The status check does not stop the test, so the text is
// still returned and compared by the caller.
std::optional<std::string> refusalText(const std::vector<std::string>& arguments,
                                       const BundleInfo& info = bundle()) {
    const auto refusal = StartupGate::checkFlags(flags(arguments), info);
    if (!refusal) return std::nullopt;
    EXPECT_EQ(refusal->status, 7);
    return refusal->text;
}

TEST(LaunchFlags, WholeArgumentsAnywhereButTheProgramName) {
    // "-h" comes last, after an argument that is no flag and two that nearly are, so the test also
    // shows that these do not stop the reading.
    const auto parsed =
        flags({"--qa-agentd", "x", "--qa-isolated", "--QA-HEALTH", "--qa-calendar=1", "-h"});
    EXPECT_TRUE(parsed.isolated);
    EXPECT_TRUE(parsed.agentd);
    EXPECT_TRUE(parsed.help);
    EXPECT_FALSE(parsed.version);
    EXPECT_FALSE(parsed.health);                                  // case matters
    EXPECT_FALSE(parsed.calendar);                                // whole arguments only
    EXPECT_FALSE(LaunchFlags::from({"--qa-isolated"}).isolated);  // argv[0]
}

// What the desktop passes (links, files, file addresses) is no option; an
// option start-up does not know is refused, the first one named.
TEST(StartupGate, UnknownOptionsAreRefusedWhatTheDesktopPassesIsNot) {
    // Takes the option as it is printed, not as it was given: a line break inside it comes out as
    // a question mark, so that row passes "--qa-?blocker".
    const auto refused = [](const std::string& option) -> std::optional<std::string> {
        return "tovren: unknown option '" + option + "'; 'tovren --help' lists the options";
    };
    const std::vector<std::pair<std::vector<std::string>, std::optional<std::string>>> cases = {
        {{}, std::nullopt},
        {{"tovren://s/abc"}, std::nullopt},
        {{"/home/person/notes.txt", "file:///home/person/notes.txt"}, std::nullopt},
        {{"-"}, std::nullopt},
        {{"--qa-isolated", "--qa-blocker", "tovren://i/x"}, std::nullopt},
        {{"--help"}, std::nullopt},
        {{"-h"}, std::nullopt},
        {{"--version"}, std::nullopt},
        {{"--calendar-selfcheck"}, std::nullopt},
        {{"--tovren-renamed-login-on"}, std::nullopt},
        {{"--qa-mcp", "--qa-agentd", "--qa-health"}, std::nullopt},  // the gates' to refuse
        {{"--qa-isolate"}, refused("--qa-isolate")},
        {{"--qa-isolated=1"}, refused("--qa-isolated=1")},
        {{"--qa-bogus"}, refused("--qa-bogus")},
        {{"--HELP"}, refused("--HELP")},
        {{"-v"}, refused("-v")},
        {{"tovren://s/abc", "-x", "--qa-bogus"}, refused("-x")},
        {{"--help", "--qa-bogus"}, refused("--qa-bogus")},
        {{"--gapplication-service"}, refused("--gapplication-service")},
        {{"--qa-\nblocker"}, refused("--qa-?blocker")},  // one line, whatever it holds
    };
    for (const auto& [arguments, expected] : cases) {
        // checkOptions takes the whole command and passes over its first element, so a row without
        // this name would have its first argument unchecked.
        std::vector<std::string> command = arguments;
        command.insert(command.begin(), "tovren");
        SCOPED_TRACE(testing::PrintToString(arguments));
        const auto refusal = StartupGate::checkOptions(command);
        EXPECT_EQ(refusal ? std::optional(refusal->text) : std::nullopt, expected);
        if (refusal) {
            EXPECT_EQ(refusal->status, 2);
        }
    }
    EXPECT_EQ(StartupGate::checkOptions({"--qa-bogus"}), std::nullopt);  // the program's name
}

TEST(StartupGate, FlagRefusalsWithTheirTexts) {
    // The rule reported does not follow the order of the command line: "--qa-resume" before
    // "--qa-health" still names health. Likewise "--qa-mcp" with "--qa-agentd" gets the agentd
    // text, because the MCP text appears here only when agentd is absent.
    const std::vector<std::pair<std::vector<std::string>, std::optional<std::string>>> cases = {
        {{}, std::nullopt},
        {{"--qa-keychain"}, std::nullopt},
        {{"--qa-blocker", "--qa-partner-links"}, std::nullopt},
        {{"--qa-agentd"}, "Tovren QA agentd requires --qa-isolated"},
        {{"--qa-mcp"}, "Tovren QA MCP requires --qa-isolated and --qa-agentd"},
        {{"--qa-mcp", "--qa-isolated"}, "Tovren QA MCP requires --qa-isolated and --qa-agentd"},
        {{"--qa-mcp", "--qa-agentd"}, "Tovren QA agentd requires --qa-isolated"},
        {{"--qa-mcp", "--qa-agentd", "--qa-isolated"}, std::nullopt},
        {{"--qa-health"}, "Tovren QA health requires --qa-isolated"},
        {{"--qa-calendar"}, "Tovren QA calendar requires --qa-isolated"},
        {{"--qa-weather-offline"}, "Tovren QA weather failure requires --qa-isolated"},
        {{"--qa-resume"}, "Tovren QA resume requires --qa-isolated"},
        {{"--qa-resume", "--qa-health"}, "Tovren QA health requires --qa-isolated"},
        {{"--sky-selfcheck", "--qa-isolated"},
         "Tovren QA isolation refused: selfcheck modes cannot be combined"},
        {{"--calendar-selfcheck", "--qa-isolated"},
         "Tovren QA isolation refused: selfcheck modes cannot be combined"},
        {{"--sky-selfcheck"}, std::nullopt},
    };
    for (const auto& [arguments, expected] : cases) {
        std::string label;
        for (const auto& a : arguments) label += a + " ";
        EXPECT_EQ(refusalText(arguments), expected) << label;
    }
}

TEST(StartupGate, BundleKeys) {
    const BundleInfo qaOnly = bundle({{"TovrenQAOnly", true}});
    EXPECT_EQ(refusalText({}, qaOnly), "Tovren QA copy requires --qa-isolated");
    // The bundle's own rule is reported ahead of the agentd rule, which these arguments break as
    // well.
    EXPECT_EQ(refusalText({"--qa-agentd"}, qaOnly), "Tovren QA copy requires --qa-isolated");
    EXPECT_EQ(refusalText({"--sky-selfcheck"}, qaOnly),
              std::nullopt);  // the weather self-check may run
    EXPECT_EQ(refusalText({"--qa-isolated"}, qaOnly), std::nullopt);
    // Only a JSON true switches the key on; the string "YES" counts as not set.
    EXPECT_EQ(refusalText({}, bundle({{"TovrenQAOnly", "YES"}})), std::nullopt);
    // The bundle key counts as a self-check mode just as the command-line flag does, so it cannot
    // be combined with isolation either.
    EXPECT_EQ(refusalText({"--qa-isolated"}, bundle({{"TovrenCalendarSelfcheck", true}})),
              "Tovren QA isolation refused: selfcheck modes cannot be combined");
}

class TestRunGate : public ::testing::Test {
protected:
    void SetUp() override {
        // The gate wants a folder that exists and is empty, so it is made anew here and nothing is
        // put in it.
        fs::create_directory(data_);
        env_ = {{"TOVREN_DATA_DIR", data_.string()},
                {"TOVREN_PORT", "57001"},
                {"TOVREN_AGENT_PORT", "57002"}};
    }
    // Members are initialised in the order they are declared: temp_ reads folder_, and data_ reads
    // temp_, so these three must stay in this order.
    testkit::TempFolder folder_{"tovren-gate-tests-"};
    const fs::path temp_ = folder_.path();
    const fs::path data_ = temp_ / "tovren-qa-gate";
    QAIsolation::Environment env_;
};

TEST_F(TestRunGate, MarksAFreshFolderAndRefusesWithTheReason) {
    // This call leaves the marker that the checks below rely on, so it has to come first.
    EXPECT_EQ(StartupGate::checkTestRun(flags({"--qa-isolated"}), env_, temp_), std::nullopt);
    EXPECT_TRUE(QAIsolation::hasOwnMarker(data_));

    // The same folder again is no longer fresh, but may be resumed.
    EXPECT_EQ(StartupGate::checkTestRun(flags({"--qa-isolated"}), env_, temp_),
              (StartupRefusal{
                  "Tovren QA isolation refused: TOVREN_DATA_DIR must exist and be empty", 7}));
    EXPECT_EQ(StartupGate::checkTestRun(flags({"--qa-isolated", "--qa-resume"}), env_, temp_),
              std::nullopt);

    env_.erase("TOVREN_DATA_DIR");
    EXPECT_EQ(StartupGate::checkTestRun(flags({"--qa-isolated"}), env_, temp_),
              (StartupRefusal{"Tovren QA isolation refused: TOVREN_DATA_DIR is required", 7}));
}

// ---- Web address --------------------------------------------------------

struct FakeServer {
    std::optional<ServerOwnership> answer;
    // One entry for each start asked for, so an empty list proves that no server was tried.
    std::vector<fs::path> roots;
    WebAddressChoice::ServerStart start() {
        // The function holds a pointer to this object, so the FakeServer must outlive it and must
        // not be moved meanwhile.
        return [this](const fs::path& root) {
            roots.push_back(root);
            return answer;
        };
    }
};

// An empty string means an address was chosen, so comparing with an expected text fails without
// std::get throwing.
std::string refusalOf(const std::variant<WebAddress, StartupRefusal>& choice) {
    const auto* refusal = std::get_if<StartupRefusal>(&choice);
    if (!refusal) return "";
    EXPECT_EQ(refusal->status, 8);
    return refusal->text;
}

TEST(WebAddressChoice, OwnedServerOnTheBundleResources) {
    FakeServer server{ServerOwnership::own, {}};
    const auto choice = WebAddressChoice::choose(std::nullopt, fs::path("/b/Contents/Resources"),
                                                 false, 55180, server.start());
    // Stops the test here on a refusal, since std::get below would throw.
    ASSERT_TRUE(std::holds_alternative<WebAddress>(choice));
    EXPECT_EQ(std::get<WebAddress>(choice).appURL, "http://127.0.0.1:55180");
    EXPECT_EQ(std::get<WebAddress>(choice).ownership, ServerOwnership::own);
    EXPECT_EQ(server.roots, (std::vector<fs::path>{"/b/Contents/Resources/dist"}));
}

TEST(WebAddressChoice, DevelopmentUrlFromTheEnvironment) {
    FakeServer server{ServerOwnership::own, {}};
    auto choice = WebAddressChoice::choose("http://localhost:3000/app", fs::path("/r"), false,
                                           55180, server.start());
    EXPECT_EQ(std::get<WebAddress>(choice).appURL, "http://localhost:3000/app");
    // Here "failed" only says that this process serves nothing; the address itself is the one
    // asked for.
    EXPECT_EQ(std::get<WebAddress>(choice).ownership, ServerOwnership::failed);
    EXPECT_TRUE(server.roots.empty());  // no server is built

    // Text that is not a URL is ignored.
    choice = WebAddressChoice::choose("not a url", fs::path("/r"), false, 56001, server.start());
    EXPECT_EQ(std::get<WebAddress>(choice).appURL, "http://127.0.0.1:56001");
    // The single root comes from this second call, as the first asked for no server.
    EXPECT_EQ(server.roots.size(), 1u);
}

TEST(WebAddressChoice, AnotherCopyServesThePort) {
    FakeServer server{ServerOwnership::foreign, {}};
    auto choice =
        WebAddressChoice::choose(std::nullopt, fs::path("/r"), false, 55180, server.start());
    EXPECT_EQ(std::get<WebAddress>(choice).appURL, "http://127.0.0.1:55180");
    EXPECT_EQ(std::get<WebAddress>(choice).ownership, ServerOwnership::foreign);
    // A test run never uses another copy's server, nor falls back.
    choice = WebAddressChoice::choose(std::nullopt, fs::path("/r"), true, 56001, server.start());
    EXPECT_EQ(refusalOf(choice),
              "Tovren QA isolation refused: private loopback port is unavailable");
}

TEST(WebAddressChoice, FallbacksOutsideTestRunsAndRefusalsInside) {
    const std::string unavailable = "Tovren QA isolation refused: bundled web app is unavailable";
    struct Case {
        std::optional<fs::path> resources;
        std::optional<ServerOwnership> answer;  // nullopt: the server cannot be built
        std::string isolatedRefusal;
    };
    // The first row offers an owned server, yet without resources the outcome is the fallback or
    // the refusal all the same. The last two rows differ in the refusal: a server that cannot be
    // built means no web app, one that fails means no port.
    const std::vector<Case> cases = {
        {std::nullopt, ServerOwnership::own, unavailable},
        {fs::path("/r"), std::nullopt, unavailable},
        {fs::path("/r"), ServerOwnership::failed,
         "Tovren QA isolation refused: private loopback port is unavailable"},
    };
    for (const auto& c : cases) {
        FakeServer server{c.answer, {}};
        auto choice =
            WebAddressChoice::choose(std::nullopt, c.resources, false, 55180, server.start());
        // The fallback has a fixed port, 5180, and not the 55180 passed in.
        EXPECT_EQ(std::get<WebAddress>(choice).appURL, "http://localhost:5180");
        EXPECT_EQ(std::get<WebAddress>(choice).ownership, ServerOwnership::failed);
        choice = WebAddressChoice::choose(std::nullopt, c.resources, true, 56001, server.start());
        EXPECT_EQ(refusalOf(choice), c.isolatedRefusal);
    }
}

// ---- Waiting page -------------------------------------------------------

// The text between "window.location.replace(" and ");", read back as JSON,
// when the page tries it after `after` milliseconds.
std::optional<std::string> retriedAddress(const std::string& html, int after = 2000) {
    const std::string open = "window.location.replace(";
    const auto start = html.find(open);
    // The delay is part of the text looked for, so a page with another delay gives nullopt. If the
    // opening was not found, start is npos and this search fails too.
    const auto end = html.find("); }, " + std::to_string(after) + ");", start);
    if (start == std::string::npos || end == std::string::npos) return std::nullopt;
    const auto literal = html.substr(start + open.size(), end - start - open.size());
    // Reading the literal as JSON undoes its escapes, so callers compare with the plain address.
    const auto value = json::parse(literal);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

TEST(WaitingPage, RetriesTheAddressExactly) {
    // The last address holds both kinds of quote and ends in a backslash, which would cut short or
    // spoil a script string if left unescaped.
    for (const std::string address :
         {"http://127.0.0.1:55180", "http://localhost:5180/app/path?x=1#top",
          "http://h/it's \"quoted\"\\"}) {
        const auto html = WaitingPage::html(address);
        EXPECT_EQ(retriedAddress(html), address);
        EXPECT_NE(html.find("Waiting for the local app…"), std::string::npos);
        EXPECT_NE(html.find("<code>pnpm dev</code>"), std::string::npos);
    }
}

// After the page's process kept ending: the reason as text, never markup,
// and the address tried once the wait is over.
TEST(WaitingPage, SaysWhyThePageStoppedAndWhenItTriesAgain) {
    const auto html = WaitingPage::html("http://127.0.0.1:55180", "It <b>crashed</b> & \"ended\".",
                                        std::chrono::milliseconds(39001));
    EXPECT_EQ(retriedAddress(html, 39001), "http://127.0.0.1:55180");
    EXPECT_NE(html.find("It &lt;b&gt;crashed&lt;/b&gt; &amp; &quot;ended&quot;."),
              std::string::npos)
        << html;
    EXPECT_EQ(html.find("<b>"), std::string::npos);
    // The seconds shown are rounded up, 39001 ms giving 40, while the script keeps the exact
    // delay; the page thus never promises a try earlier than it comes.
    EXPECT_NE(html.find("This window tries again in 40 seconds."), std::string::npos);
    EXPECT_EQ(html.find("Waiting for the local app"), std::string::npos);
}

TEST(WaitingPage, AnAddressCannotBreakOutOfTheScript) {
    // Holds a quote and bracket that could end the call, a closing script tag, and a comment
    // opening that can change how a browser reads the rest of the script.
    const std::string hostile =
        "http://h/');alert(1);//</script><script>alert(2)</script><!--<script>";
    const auto html = WaitingPage::html(hostile);
    // The address must come back whole, so the page has to escape such characters and may not drop
    // them.
    EXPECT_EQ(retriedAddress(html), hostile);
    // Only the page's own script element is opened and closed.
    const auto count = [&](const std::string& needle) {
        std::size_t n = 0;
        for (auto at = html.find(needle); at != std::string::npos; at = html.find(needle, at + 1))
            ++n;
        return n;
    };
    // The needles leave out the closing bracket, so a tag with attributes would be counted too.
    EXPECT_EQ(count("<script"), 1u);
    EXPECT_EQ(count("</script"), 1u);
    EXPECT_EQ(count("<!--"), 0u);
}

}  // namespace
}  // namespace tovren

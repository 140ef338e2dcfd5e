// Every row of the route table over real loopback sockets: which caller each
// row lets through, where it sends the request and how it refuses.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/RouteTable.h"
#include "server/tests/RowsNeverReached.h"
#include "server/tests/ServerHarness.h"
#include "settings/LaunchFlags.h"
#include "testkit/FreePort.h"
#include "testkit/PlacesTakenTwice.h"

namespace tovren {
// Every part's blocks and route parts, as the build lists them
// (tovren_register).
std::vector<std::span<const RouteBlock>> registeredRoutes();
// Both declarations have to agree with the definitions they link to, so a changed signature must
// be changed here too.
std::vector<std::span<const RoutePartRow>> registeredRouteParts();
}  // namespace tovren

namespace tovren::linktest {
namespace {

// Who sends the request, expressed as headers by headersFor. The daemon is the exception: its
// requests go through daemonCall instead.
enum class Caller { nobody, page, pageWithRun, pageWithBlankRunToken, trelmarSecret, daemon };
// What the daemon may see of the request: nothing, a request without proof, or one with a valid
// proof. The trailing underscores are there because signed and unsigned are C++ keywords.
enum class Relay { none, unsigned_, signed_ };

// One request and its full outcome. The fields depend on each other: a row with an error text goes
// with Relay::none, and a row with nullptr goes with one of the two relayed kinds, whose answer is
// the daemon's own body.
struct RowCase {
    const char* name;
    const char* method;
    const char* target;
    Caller caller;
    int status;
    const char* error;  // expected "error" text, or nullptr when relayed
    // Chooses between two exact values of cache-control: no-store when true, no-cache when false.
    // It applies to refusals as well as to relayed answers.
    bool noStore;
    Relay relay;
};

class RouteTableTest : public ::testing::TestWithParam<RowCase> {};

HeaderList headersFor(ServerHarness& harness, Caller caller) {
    switch (caller) {
        case Caller::nobody:
            return {};
        case Caller::page:
            return harness.pageHeaders();
        // A genuine page that also names a run. The rows use it to show that the run header takes
        // away rights the page alone would have: cancelling run abc123 gives 200 for the page and
        // 403 with this header.
        case Caller::pageWithRun:
            return harness.pageHeadersPlus({{"x-tovren-run", "run-abc123"}});
        // The token is a single blank. Its row expects 403, so the presence of the header is
        // enough to refuse and a blank value does not count as absent.
        case Caller::pageWithBlankRunToken:
            return harness.pageHeadersPlus({{"x-tovren-run-token", " "}});
        case Caller::trelmarSecret:
            return {{"x-tovren-page-secret", harness.pageSecret()}};
        case Caller::daemon:
            return {};
    }
    // Reached only by a value outside the enumerators, since each case above returns; it keeps the
    // function from ending without a value.
    return {};
}

// Runs once per row with a harness of its own, so the requests the daemon has recorded belong to
// this row alone and can be counted from zero. The answer to the caller is checked first, then
// what arrived at the daemon.
TEST_P(RouteTableTest, AnswersOnceAsTheRowSays) {
    const RowCase& c = GetParam();
    ServerHarness harness;
    // Set for refused rows too. If such a request were relayed by mistake, the caller would get
    // 200 and this body, and the row would fail on its status as well as on the recorded request.
    harness.daemon().answer(DaemonReply::json(200, "{\"relayed\":true}"));
    RawAnswer answer = c.caller == Caller::daemon
                           ? harness.daemonCall(c.method, c.target)
                           : harness.call(c.method, c.target, headersFor(harness, c.caller));
    // Stops the test here when no answer came, because the status, headers and body read below
    // would mean nothing.
    ASSERT_TRUE(answer.answered);
    EXPECT_EQ(answer.answers, 1);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.header("cache-control"), c.noStore ? "no-store" : "no-cache");
    if (c.error) {
        EXPECT_EQ(answer.json(), Json({{"error", c.error}}));
    }

    auto seen = harness.daemon().received();
    // A refused row ends here. Past this point the code indexes the first recorded request, which
    // a refused row does not have.
    if (c.relay == Relay::none) {
        EXPECT_TRUE(seen.empty()) << "nothing may reach the daemon";
        return;
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(answer.json(), Json({{"relayed", true}}));
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].target, c.target);
    // Two checks, because an unsigned relay must carry no proof at all, while a signed one must
    // carry a proof that also verifies.
    EXPECT_EQ(seen[0].carriesProof, c.relay == Relay::signed_);
    if (c.relay == Relay::signed_) {
        EXPECT_TRUE(seen[0].proofValid);
    }
}

// Many rows sit on both sides of a boundary. Cancelling run abc123 needs the page and is signed,
// but an id of five characters or a very long one misses that row and is relayed unsigned, even
// for a caller without headers. Likewise agent-hosts/h may be changed by the page, while a PUT on
// agent-hosts without a host is refused. In the last rows %2e%2e decodes to two dots, so
// /api/runs/%2e%2e/mail/inbox would lead to the mail route; it gets 400 and is not relayed.
const RowCase rows[] = {
    // Mail: only the installed port's own page
    {"mail_without_secret", "GET", "/api/mailbox", Caller::nobody, 403, "mail page required", true,
     Relay::none},
    {"mail_off_installed_port", "GET", "/api/mail/inbox", Caller::page, 403, "mail page required",
     true, Relay::none},
    // Plan limits: the page with its secret
    {"plan_limits_page", "GET", "/api/plan-limits", Caller::page, 200, nullptr, true,
     Relay::signed_},
    {"plan_limits_below", "POST", "/api/plan-limits/claude", Caller::page, 200, nullptr, true,
     Relay::signed_},
    {"plan_limits_nobody", "GET", "/api/plan-limits", Caller::nobody, 403, "page not allowed", true,
     Relay::none},
    // Starting and cancelling runs: the person
    {"run_start_page", "POST", "/api/runs", Caller::page, 200, nullptr, false, Relay::signed_},
    {"run_cancel_page", "POST", "/api/runs/abc123/cancel", Caller::page, 200, nullptr, false,
     Relay::signed_},
    {"run_cancel_with_run", "POST", "/api/runs/abc123/cancel", Caller::pageWithRun, 403,
     "app action required", false, Relay::none},
    {"run_start_nobody", "POST", "/api/runs", Caller::nobody, 403, "app action required", false,
     Relay::none},
    {"run_start_blank_run_token", "POST", "/api/runs", Caller::pageWithBlankRunToken, 403,
     "app action required", false, Relay::none},
    // Other run routes are relayed unsigned
    {"run_read", "GET", "/api/runs/abc123", Caller::nobody, 200, nullptr, false, Relay::unsigned_},
    {"run_cancel_short_id", "POST", "/api/runs/abc12/cancel", Caller::nobody, 200, nullptr, false,
     Relay::unsigned_},
    {"run_cancel_long_id", "POST",
     "/api/runs/"
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
     "/cancel",
     Caller::nobody, 200, nullptr, false, Relay::unsigned_},
    {"run_health", "GET", "/api/runs/health", Caller::nobody, 200, nullptr, false,
     Relay::unsigned_},
    {"run_with_query", "GET", "/api/runs?limit=5", Caller::nobody, 200, nullptr, false,
     Relay::unsigned_},
    // The mirrored thread: the daemon only
    {"thread_unsigned", "PUT", "/api/workspace/w/tasks/t/thread", Caller::page, 403,
     "sidecar token required", false, Relay::none},
    {"thread_get", "GET", "/api/workspace/w/tasks/t/thread", Caller::page, 404, "not found", false,
     Relay::none},
    // Taking over a thread: the person
    {"thread_owner_nobody", "PUT", "/api/workspace/w/tasks/t/thread/owner", Caller::nobody, 403,
     "app action required", false, Relay::none},
    {"thread_owner_with_run", "PUT", "/api/workspace/w/tasks/t/thread/owner", Caller::pageWithRun,
     403, "app action required", false, Relay::none},
    // Where a task opens: relayed as it is
    {"open_target", "GET", "/api/workspace/w/tasks/t/open-target", Caller::nobody, 200, nullptr,
     false, Relay::unsigned_},
    // Where a task was opened: the person, PUT and DELETE only
    {"opened_in_get", "GET", "/api/workspace/w/tasks/t/opened-in", Caller::page, 403,
     "app action required", false, Relay::none},
    {"opened_in_nobody", "PUT", "/api/workspace/w/tasks/t/opened-in", Caller::nobody, 403,
     "app action required", false, Relay::none},
    // Agent settings: the person changes them; reads are relayed
    {"agent_host_put_page", "PUT", "/api/workspace/w/agent-hosts/h", Caller::page, 200, nullptr,
     false, Relay::signed_},
    {"agent_connections_put_page", "PUT", "/api/workspace/w/agent-connections", Caller::page, 200,
     nullptr, false, Relay::signed_},
    {"agent_hosts_put_without_host", "PUT", "/api/workspace/w/agent-hosts", Caller::page, 403,
     "app action required", false, Relay::none},
    {"agent_host_put_nobody", "PUT", "/api/workspace/w/agent-hosts/h", Caller::nobody, 403,
     "app action required", false, Relay::none},
    {"agent_hosts_get", "GET", "/api/workspace/w/agent-hosts", Caller::nobody, 200, nullptr, false,
     Relay::unsigned_},
    {"agent_host_delete", "DELETE", "/api/workspace/w/agent-hosts/h", Caller::nobody, 200, nullptr,
     false, Relay::unsigned_},
    // The assistant; a turn's consent is never the page's
    {"ray_consent", "POST", "/api/ray/x/turns/y/consent", Caller::page, 404, "not found", true,
     Relay::none},
    {"ray_page", "POST", "/api/ray/sessions", Caller::page, 200, nullptr, true, Relay::signed_},
    {"ray_nobody", "GET", "/api/ray/sessions", Caller::nobody, 403, "ray page not allowed", true,
     Relay::none},
    // Meeting links
    {"trelmar_secret", "GET", "/api/trelmar/links", Caller::trelmarSecret, 200, nullptr, true,
     Relay::signed_},
    {"trelmar_page_header_only", "GET", "/api/trelmar/links", Caller::page, 403,
     "page secret required", true, Relay::none},
    // Wiping everything
    {"wipe_delete", "DELETE", "/api/wipe", Caller::page, 403, "app action required", true,
     Relay::none},
    {"wipe_nobody", "POST", "/api/wipe", Caller::nobody, 403, "app action required", true,
     Relay::none},
    {"wipe_with_run", "POST", "/api/wipe", Caller::pageWithRun, 403, "app action required", true,
     Relay::none},
    // The ledger nudge
    {"nudge_post", "POST", "/api/agent-ledger/nudge", Caller::nobody, 200, nullptr, false,
     Relay::unsigned_},
    {"nudge_get", "GET", "/api/agent-ledger/nudge", Caller::nobody, 405, "method not allowed",
     false, Relay::none},
    // The health probe, the Google connector and paths no row serves
    {"health_post", "POST", "/api/health", Caller::nobody, 404, "not found", false, Relay::none},
    {"calendar_default_service", "GET", "/api/calendar/events", Caller::nobody, 404, "not found",
     false, Relay::none},
    {"unknown", "GET", "/api/nothing-here", Caller::nobody, 404, "not found", false, Relay::none},
    {"seven_segments", "GET", "/api/workspace/w/tasks/t/a/b", Caller::nobody, 404, "not found",
     false, Relay::none},
    // Targets whose decoded form routes elsewhere are never relayed.
    {"dot_segments", "GET", "/api/runs/../mail/inbox", Caller::nobody, 400, "invalid request",
     false, Relay::none},
    {"encoded_dots", "GET", "/api/runs/%2e%2e/mail/inbox", Caller::nobody, 400, "invalid request",
     false, Relay::none},
    {"encoded_slash", "GET", "/api/runs%2F..%2Fmail%2Finbox", Caller::nobody, 400,
     "invalid request", false, Relay::none},
};

// Turns each row into a test of its own, named after the row. GoogleTest needs these names to be
// unique and free of blanks and punctuation, so a new row's name has to be written like an
// identifier.
INSTANTIATE_TEST_SUITE_P(Rows, RouteTableTest, ::testing::ValuesIn(rows),
                         [](const auto& info) { return std::string(info.param.name); });

// Each part chooses its blocks' places in its own folder, and a place taken
// twice stops the server: every registered block is read here instead, each
// named by its first row.
TEST(RouteTablePlaces, NoPlaceTakenTwice) {
    // Pairs each place with a readable label, so that a clash can be reported by the blocks
    // involved and not just by a number.
    std::vector<testkit::TakenPlace> taken;
    for (std::span<const RouteBlock> part : registeredRoutes()) {
        for (const RouteBlock& block : part) {
            std::string by = "an empty block";
            // Guards the call to front, which is undefined on an empty span. A block without rows
            // still occupies a place, so it is listed under the fallback label. An empty method
            // stands for every method and is shown as a star.
            if (!block.rows.empty()) {
                const Route& first = block.rows.front();
                by = "the block of " + std::string(first.method.empty() ? "*" : first.method) + " " +
                     std::string(first.pattern);
            }
            taken.push_back({block.place, std::move(by)});
        }
    }
    // A lower bound on what was registered. Without it an empty list would pass the next check, as
    // no place can be taken twice when there are none.
    EXPECT_GE(taken.size(), 6u);
    EXPECT_EQ(testkit::placesTakenTwice(taken), std::vector<std::string>{});
}

// The first row that matches answers, so a row whose every request an
// earlier one takes (a path registered twice) would never run: every
// registered row is read here, each dead one named with the row that answers
// instead.
TEST(RouteTableRows, EveryRowIsReached) {
    std::size_t rows = 0;
    for (std::span<const RouteBlock> part : registeredRoutes())
        for (const RouteBlock& block : part) rows += block.rows.size();
    // Guards against a hollow pass: with no rows registered, none could be unreachable either.
    EXPECT_GE(rows, 40u);
    // Compared with an empty list instead of calling empty, so a failure prints the text for each
    // dead row.
    EXPECT_EQ(servertest::rowsNeverReached(registeredRoutes()), std::vector<std::string>{});
}

// Gives the made-up rows below a handler to hold. These rows are examined, not served, so it has
// nothing to do.
void answerNothing(RouteServices&, RouteExchange&) {}
// Accepts every match, yet the row that carries it is not expected to hide a later one: having a
// condition is enough for the check to assume that some requests pass by.
bool anyCapture(const RouteMatch&) { return true; }

// Tries the check itself on pairs of rows. The first five cases have a dead second row and give
// the complete message expected; the other six must yield no message. The second group matters as
// much as the first, because a check that reported too much would reject valid route tables.
TEST(RouteTableRows, ARowAnEarlierOneAnswersIsNamed) {
    struct Case {
        const char* name;
        Route first;  // in the block at place 10
        Route second;  // in the block at place 20
        std::vector<std::string> dead;
    };
    // Builds an open row with only the parts that decide matching. The slash mode defaults to
    // exact, so a case names it only when it is about segments.
    const auto row = [](std::string_view method, std::string_view pattern,
                        Slashes slashes = Slashes::exact) {
        return Route{method, pattern, Door::open, answerNothing, slashes};
    };
    Route conditional = row("GET", "/api/runs/{run}");
    conditional.accepts = anyCapture;
    // Order decides most pairs. "/api/runs*" placed first takes every request for /api/runs/list,
    // so the later row is dead; with the two swapped, the wildcard still has other paths to
    // answer. The same goes for methods: a row for every method hides a later POST, but a POST row
    // leaves the other methods to the row after it.
    const std::vector<Case> cases = {
        {"the same method and path twice", row("GET", "/api/health"), row("GET", "/api/health"),
         {"GET /api/health at place 20 is never reached: GET /api/health at place 10 answers "
          "first"}},
        {"every method before one", row("", "/api/wipe"), row("POST", "/api/wipe"),
         {"POST /api/wipe at place 20 is never reached: * /api/wipe at place 10 answers first"}},
        {"a pattern with placeholders twice", row("", "/api/workspace/{ws}/agent-hosts"),
         row("", "/api/workspace/{ws}/agent-hosts"),
         {"* /api/workspace/{ws}/agent-hosts at place 20 is never reached: * "
          "/api/workspace/{ws}/agent-hosts at place 10 answers first"}},
        {"a path an earlier wildcard takes", row("", "/api/runs*"), row("GET", "/api/runs/list"),
         {"GET /api/runs/list at place 20 is never reached: * /api/runs* at place 10 answers "
          "first"}},
        {"segments take the exact path", row("GET", "/api/recaps", Slashes::segments),
         row("GET", "/api/recaps"),
         {"GET /api/recaps at place 20 is never reached: GET /api/recaps (by segments) at "
          "place 10 answers first"}},
        // Rows that still answer requests of their own.
        {"one method before every method", row("POST", "/api/wipe"), row("", "/api/wipe"), {}},
        {"another method", row("GET", "/api/health"), row("POST", "/api/health"), {}},
        {"an earlier row with a condition", conditional, row("GET", "/api/runs/{run}"), {}},
        {"exact before segments", row("GET", "/api/recaps"),
         row("GET", "/api/recaps", Slashes::segments), {}},
        {"placeholders that only overlap", row("", "/api/workspace/{ws}/agent-hosts"),
         row("GET", "/api/workspace/{ws}/{part}", Slashes::segments), {}},
        {"a wildcard after the path", row("GET", "/api/runs/list"), row("", "/api/runs*"), {}},
    };
    for (const Case& c : cases) {
        // Named arrays, not temporaries, so the rows that the two blocks refer to last until the
        // check below has run.
        const Route first[] = {c.first};
        const Route second[] = {c.second};
        // Handed over in any order, the blocks are tried by their places.
        const RouteBlock later[] = {{20, second}};
        // The row called first gets the lower place, 10, although its block is passed second in
        // the call below. The check therefore has to sort by place; going by the order of arrival
        // would name the wrong row as dead.
        const RouteBlock earlier[] = {{10, first}};
        EXPECT_EQ(servertest::rowsNeverReached({later, earlier}), c.dead) << c.name;
    }
}

// The parts the rows share are made and wiped in the order of their places,
// chosen as the blocks' are: a place taken twice stops the server too.
TEST(RoutePartPlaces, NoPlaceTakenTwice) {
    // Uses the same check as the route blocks, but a part has a name of its own, so no label has
    // to be put together.
    std::vector<testkit::TakenPlace> taken;
    for (std::span<const RoutePartRow> part : registeredRouteParts())
        for (const RoutePartRow& row : part) taken.push_back({row.place, std::string(row.name)});
    // One registered part is enough here; the bound only keeps an empty list from passing
    // unnoticed.
    EXPECT_GE(taken.size(), 1u);
    EXPECT_EQ(testkit::placesTakenTwice(taken), std::vector<std::string>{});
}

// Compares the body as raw text, not as parsed JSON, so even an added blank would fail. The bytes
// add up as 7 for the quoted key, 1 for the colon, 22 for the quoted text and 2 for the braces, 32
// in all. This refusal also lacks the nosniff header that relayed answers carry.
TEST(RouteTableTrelmar, RefusalIsTheFixed32ByteBody) {
    ServerHarness harness;
    auto answer = harness.call("GET", "/api/trelmar");
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(answer.reason, "Forbidden");
    EXPECT_EQ(answer.body, "{\"error\":\"page secret required\"}");
    EXPECT_EQ(answer.body.size(), 32u);
    EXPECT_EQ(answer.header("content-length"), "32");
    EXPECT_FALSE(answer.has("x-content-type-options"));
}

// Sent without any page or run headers, as the probe must get its answer before it knows a secret.
TEST(RouteTableProbe, HealthAnswersTheSingleInstanceProbe) {
    ServerHarness harness;
    auto answer = harness.call("GET", "/api/health");
    ASSERT_TRUE(answer.answered);
    EXPECT_EQ(answer.status, 200);
    // Not const on purpose of the lookups below: on a mutable JSON object a missing key reads as
    // null, so an absent field shows up as a failed comparison.
    auto body = answer.json();
    EXPECT_EQ(body["service"], "tovren-local");
    EXPECT_EQ(body["ok"], true);
    EXPECT_EQ(body["instanceId"], "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_TRUE(body["at"].is_number_integer());
}

// The same request with the same page headers goes to two servers that differ only in their port,
// so the port alone explains why one answers 200 and the other 403. The refusal must carry
// no-store as well.
TEST(RouteTableMail, OnlyTheMailPortRelaysSignedAndNoStore) {
    const unsigned short mailPort = testkit::freePort();
    struct Case {
        const char* name;
        unsigned short port;  // the server's own port, 0: another free one
        int status;
    } cases[] = {{"the mail port", mailPort, 200}, {"another port", 0, 403}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Options and harness are made anew in each round; the port is fixed when the server
        // starts, so one server could not play both cases.
        HarnessOptions options;
        options.port = c.port;
        options.settings.mailPort = mailPort;
        ServerHarness harness(options);
        // Checks the setup before the result. In the second case the server picks its own port,
        // and if that happened to be the mail port, the expected 403 would be wrong.
        ASSERT_EQ(harness.port() == mailPort, c.port == mailPort);
        harness.daemon().answer(DaemonReply::json(200, "{\"mail\":[]}"));
        auto answer = harness.call("GET", "/api/mail/inbox?limit=3", harness.pageHeaders());
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.header("cache-control"), "no-store");
        auto seen = harness.daemon().received();
        if (c.status != 200) {
            EXPECT_TRUE(seen.empty());
            continue;
        }
        ASSERT_EQ(seen.size(), 1u);
        // The query has to reach the daemon along with the path.
        EXPECT_EQ(seen[0].target, "/api/mail/inbox?limit=3");
        EXPECT_TRUE(seen[0].proofValid);
    }
}

// Asks the table directly, with no server running. Mail, the ray routes, trelmar, plan limits and
// thread/owner stay closed even with both flags set. Run routes, the ledger nudge and other thread
// routes open with agentd alone, but agent-hosts needs agentd and mcp together. Prefixes end at a
// segment: /api/runsx and /api/mailbox stay open, while doubled slashes do not get a thread path
// past the rule.
TEST(RouteTableTestRun, ClosesSidecarRoutes) {
    struct Case {
        std::string_view path;
        bool agentd, mcp, closed;
    };
    const std::vector<Case> cases = {
        {"/api/runs", false, false, true},
        {"/api/runs/abc/cancel", false, false, true},
        {"/api/runsx", false, false, false},
        {"/api/runs", true, false, false},
        {"/api/agent-ledger/nudge", false, false, true},
        {"/api/agent-ledger/nudge", true, false, false},
        {"/api/mail", true, true, true},
        {"/api/mail/x", true, true, true},
        {"/api/mailbox", false, false, false},
        {"/api/ray/x", true, true, true},
        {"/api/trelmar", true, true, true},
        {"/api/plan-limits/x", true, true, true},
        {"/api/workspace/w/agent-hosts", true, false, true},
        {"/api/workspace/w/agent-hosts/h", true, true, false},
        {"/api/workspace/w/agent-hosts/h", false, true, true},
        {"/api/workspace/w/agent-connections", false, false, true},
        {"/api/workspace/w/agent-connections/commit", true, false, false},
        {"/api/workspace/w/tasks/t/thread", false, false, true},
        {"/api/workspace/w/tasks/t/open-target", false, false, true},
        {"/api/workspace/w/tasks/t/opened-in", true, false, false},
        {"/api/workspace/w/tasks/t/comments", false, false, false},
        {"/api/workspace/w/tasks/t/thread/owner", true, true, true},
        {"/api/workspace/w/tasks/t/thread/other", false, false, false},
        {"//api//workspace/w/tasks/t/thread", false, false, true},
        {"/api/workspace/w/tasks", false, false, false},
        {"/api/workspace/w", false, false, false},
        {"/api/health", false, false, false},
    };
    for (const auto& c : cases) {
        LaunchFlags flags;
        // Marks the run as a test run. The two flags below only matter once this is set, as the
        // next test shows with default flags.
        flags.isolated = true;
        flags.agentd = c.agentd;
        flags.mcp = c.mcp;
        EXPECT_EQ(RouteTable::closedInTestRun(c.path, flags), c.closed)
            << c.path << " agentd=" << c.agentd << " mcp=" << c.mcp;
    }
}

// Both paths are ones that a test run closes even with agentd and mcp set, so here nothing but the
// missing isolated flag can keep them open.
TEST(RouteTableTestRun, AnOrdinaryRunClosesNothing) {
    EXPECT_FALSE(RouteTable::closedInTestRun("/api/mail", LaunchFlags{}));
    EXPECT_FALSE(
        RouteTable::closedInTestRun("/api/workspace/w/tasks/t/thread/owner", LaunchFlags{}));
}

}  // namespace
}  // namespace tovren::linktest

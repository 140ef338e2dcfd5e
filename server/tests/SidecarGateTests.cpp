/*
 * Table-driven checks of the decisions that admit or refuse requests tied to an agent run or to
 * the person at the page, and of the path matching beneath them. The functions are called
 * directly, with no server or socket, so a case is only strings, headers and flags with an
 * expected answer. The person's rules go through RouteTable::personMayAct, so those rows depend on
 * the route table's entries as well as on the gate. The route pattern tests look at path shapes
 * alone, without headers or secrets. No state passes from one test to another.
 */
#include "server/http/SidecarGate.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "server/http/RoutePaths.h"
#include "server/http/RoutePattern.h"
#include "server/RouteTable.h"
#include "guards/PageDoor.h"

namespace tovren {
namespace {

using Scope = SidecarGate::TaskScope;

// The rows grant a scope for GET on the task itself and for POST on its comments. A comment's
// runId may be missing, null or empty, or must equal the run's own id; a number or false is
// refused, not treated as missing. Extra slashes are dropped, so
// "//api//workspace/local/tasks/t1/" still gives local and t1. Methods are compared with their
// case, so "get" gets nothing.
TEST(SidecarGateScope, TaskReadsAndOwnComments) {
    const std::string run = "run-abc123";
    struct Case {
        const char* method;
        const char* path;
        const char* body;  // nullptr: no body object
        // Workspace first, then task, as they stand in the path; nullopt means the request is
        // granted no scope.
        std::optional<Scope> scope;
    } cases[] = {
        {"GET", "/api/workspace/local/tasks/t1", nullptr, Scope{"local", "t1"}},
        {"GET", "//api//workspace/local/tasks/t1/", nullptr, Scope{"local", "t1"}},
        {"PATCH", "/api/workspace/local/tasks/t1", nullptr, std::nullopt},
        {"DELETE", "/api/workspace/local/tasks/t1", nullptr, std::nullopt},
        {"POST", "/api/workspace/local/tasks/t1/comments", nullptr, Scope{"local", "t1"}},
        {"POST", "/api/workspace/local/tasks/t1/comments", "{}", Scope{"local", "t1"}},
        {"POST", "/api/workspace/local/tasks/t1/comments", "{\"runId\":null}",
         Scope{"local", "t1"}},
        {"POST", "/api/workspace/local/tasks/t1/comments", "{\"runId\":\"\"}",
         Scope{"local", "t1"}},
        {"POST", "/api/workspace/local/tasks/t1/comments", "{\"runId\":\"run-abc123\"}",
         Scope{"local", "t1"}},
        {"POST", "/api/workspace/local/tasks/t1/comments", "{\"runId\":\"other-run\"}",
         std::nullopt},
        {"POST", "/api/workspace/local/tasks/t1/comments", "{\"runId\":7}", std::nullopt},
        {"POST", "/api/workspace/local/tasks/t1/comments", "{\"runId\":false}", std::nullopt},
        {"GET", "/api/workspace/local/tasks/t1/comments", nullptr, std::nullopt},
        {"POST", "/api/workspace/local/tasks/t1/thread", nullptr, std::nullopt},
        {"GET", "/api/workspace/local/tasks", nullptr, std::nullopt},
        {"GET", "/api/workspace/local/objectives/t1", nullptr, std::nullopt},
        {"GET", "/api/users/local/tasks/t1", nullptr, std::nullopt},
        {"POST", "/api/workspace/local/tasks/t1/comments/x", nullptr, std::nullopt},
        {"get", "/api/workspace/local/tasks/t1", nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + (c.body ? c.body : "-"));
        // The optional keeps "no body object" apart from an empty object: the first reaches the
        // gate as a null pointer, the second as a pointer to "{}".
        std::optional<Json> body;
        if (c.body) body = json::parse(c.body);
        EXPECT_EQ(SidecarGate::scope(c.method, c.path, run, body ? &*body : nullptr), c.scope);
    }
}

// A report needs POST, the caller's own run id in the path, and "report" as the last segment. Each
// refused call differs from the accepted one in a single part, so a failure shows which condition
// is no longer held.
TEST(SidecarGateReport, OnlyTheRunsOwnReport) {
    EXPECT_TRUE(SidecarGate::report("POST", "/api/runs/run-abc123/report", "run-abc123"));
    EXPECT_FALSE(SidecarGate::report("POST", "/api/runs/other-run/report", "run-abc123"));
    EXPECT_FALSE(SidecarGate::report("GET", "/api/runs/run-abc123/report", "run-abc123"));
    EXPECT_FALSE(SidecarGate::report("POST", "/api/runs/run-abc123/report/x", "run-abc123"));
    EXPECT_FALSE(SidecarGate::report("POST", "/api/runs/run-abc123", "run-abc123"));
}

// The rows pin both ends of the length range: "abc12" (5) fails and "abc123" (6) passes, 64
// characters pass and 65 fail. Letters, digits, "_" and "-" are accepted; a dot, a space and a
// non-ASCII letter are not.
TEST(SidecarGateRunId, Pattern) {
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"abc123", true},   {std::string(64, 'a'), true},
        {"abc12", false},   {std::string(65, 'a'), false},
        {"abc.123", false}, {"A_b-9z", true},
        {"abc 123", false}, {"", false},
        {"abcdé1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SidecarGate::validRunId(c.text), c.valid);
    }
}

// Two empty texts are equal as strings but must not match as secrets; otherwise an unset secret
// would be met by a blank value. The "abcd" row shows that a matching prefix is not enough.
TEST(SidecarGateSameToken, AbsentAndEmptyNeverMatch) {
    EXPECT_TRUE(secretsEqual(std::string_view("abc"), "abc"));
    EXPECT_FALSE(secretsEqual(std::nullopt, "abc"));
    EXPECT_FALSE(secretsEqual(std::string_view(""), ""));
    EXPECT_FALSE(secretsEqual(std::string_view("abc"), ""));
    EXPECT_FALSE(secretsEqual(std::string_view("abc"), "abd"));
    EXPECT_FALSE(secretsEqual(std::string_view("abc"), "abcd"));
}

// To be allowed, a request needs a path that fits a person's route for its method, the page's
// host, origin and secret, no run header, and ownership of the copy. A run header refuses by being
// present, even when blank, as the empty x-tovren-run-token row shows.
TEST(SidecarGatePerson, PathRunHeadersAndPageDoor) {
    const std::string secret(64, 'c');
    const unsigned short port = 55180;
    // The header set that passes. Its host and origin repeat the number in `port` as text, so the
    // three must be changed together.
    const SidecarGate::Headers page = {{"host", "127.0.0.1:55180"},
                                       {"origin", "http://127.0.0.1:55180"},
                                       {"x-tovren-page", secret}};
    // Works on a copy, so `page` stays the passing set for the other rows; an existing header is
    // replaced and a new one is added.
    auto plus = [&](std::string name, std::string value) {
        auto headers = page;
        headers[name] = value;
        return headers;
    };
    using Gate = std::function<bool(const std::string&, const SidecarGate::Headers&, bool)>;
    // The person's door as the route table applies it, for one method.
    auto person = [&](const char* method) -> Gate {
        // Captures by value because the gate is called after person() has returned, when a
        // reference to its `method` parameter would dangle.
        return [=](const std::string& path, const SidecarGate::Headers& h, bool owns) {
            return RouteTable::personMayAct(method, path, h, secret, port, owns);
        };
    };
    // Several gates are equal: run, wipe and openPost all ask with POST; thread, settings and
    // openPut with PUT. The names only group the rows, and the path decides which route applies.
    Gate run = person("POST");
    Gate thread = person("PUT");
    Gate settings = person("PUT");
    Gate wipe = person("POST");
    Gate openPut = person("PUT");
    Gate openDelete = person("DELETE");
    Gate openPost = person("POST");
    // Paths must fit exactly here: "/api/wipe/" fails on its trailing slash, "agent-hosts" needs a
    // host after it, and "thread" needs "owner" after it. The "any middle" row shows that the part
    // between workspace and thread/owner need not be tasks and an id. opened-in takes PUT and
    // DELETE, but not POST.
    struct Case {
        const char* name;
        Gate gate;
        std::string path;
        SidecarGate::Headers headers;
        // False alone is enough to refuse a request that would otherwise pass, as in "run in a
        // foreign copy".
        bool owns;
        bool allowed;
    } cases[] = {
        {"run start", run, "/api/runs", page, true, true},
        {"run cancel", run, "/api/runs/abc123/cancel", page, true, true},
        {"cancel of a short id", run, "/api/runs/abc12/cancel", page, true, false},
        {"run report", run, "/api/runs/abc123/report", page, true, false},
        {"run with run header", run, "/api/runs", plus("x-tovren-run", "abc123"), true, false},
        {"run with blank run token", run, "/api/runs", plus("x-tovren-run-token", ""), true, false},
        {"run in a foreign copy", run, "/api/runs", page, false, false},
        {"run with wrong secret", run, "/api/runs", plus("x-tovren-page", std::string(64, 'd')),
         true, false},
        {"run from localhost host", run, "/api/runs", plus("host", "localhost:55180"), true, false},
        {"run cross-site", run, "/api/runs", plus("sec-fetch-site", "cross-site"), true, false},
        {"thread owner", thread, "/api/workspace/w/tasks/t/thread/owner", page, true, true},
        {"thread owner any middle", thread, "/api/workspace/w/x/thread/owner", page, true, true},
        {"thread leaf", thread, "/api/workspace/w/tasks/t/thread", page, true, false},
        {"thread with run header", thread, "/api/workspace/w/tasks/t/thread/owner",
         plus("x-tovren-run", ""), true, false},
        {"settings bare workspace", settings, "/api/workspace/local", page, true, true},
        {"settings connections", settings, "/api/workspace/w/agent-connections", page, true, true},
        {"settings host", settings, "/api/workspace/w/agent-hosts/h", page, true, true},
        {"settings hosts list", settings, "/api/workspace/w/agent-hosts", page, true, false},
        {"settings with run token", settings, "/api/workspace/w", plus("x-tovren-run-token", "t"),
         true, false},
        {"open put", openPut, "/api/workspace/w/tasks/t/opened-in", page, true, true},
        {"open delete", openDelete, "/api/workspace/w/tasks/t/opened-in", page, true, true},
        {"open post", openPost, "/api/workspace/w/tasks/t/opened-in", page, true, false},
        {"open other leaf", openPut, "/api/workspace/w/tasks/t/thread", page, true, false},
        {"wipe", wipe, "/api/wipe", page, true, true},
        {"wipe with run header", wipe, "/api/wipe", plus("x-tovren-run", "whatever"), true, false},
        {"wipe other path", wipe, "/api/wipe/", page, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.gate(c.path, c.headers, c.owns), c.allowed);
    }
}

// A placeholder takes exactly one non-empty segment: "/api/workspace//tasks/t/thread" fails on the
// empty workspace, and "tasks/a/b/opened-in" fails because {task} cannot span a slash. A trailing
// slash also breaks the match, unlike in the task scope test above.
TEST(RoutePathPatterns, WholePathMatches) {
    // The route table's path shapes of the agent-run rows.
    auto matches = [](std::string_view pattern, std::string_view path) {
        return matchesRoutePattern(pattern, path);
    };
    // The pattern settles the shape and isRunId then judges the captured segment, so
    // "/api/runs/abc12/cancel" has the right shape but too short an id. The order matters: `match`
    // is read only once the pattern has matched.
    auto isRunCancel = [&](std::string_view path) {
        RouteMatch match;
        return matchRoutePattern("/api/runs/{run}/cancel", path, Slashes::exact, match) &&
               routepaths::isRunId(match["run"]);
    };
    auto isTaskLeaf = [&](std::string_view path, std::string_view leaf) {
        return matches("/api/workspace/{ws}/tasks/{task}/" + std::string(leaf), path);
    };
    auto isAgentSettingsRoute = [&](std::string_view path) {
        return matches("/api/workspace/{ws}/agent-connections", path) ||
               matches("/api/workspace/{ws}/agent-hosts", path) ||
               matches("/api/workspace/{ws}/agent-hosts/{host}", path);
    };
    // Differs from the route list above in two paths: the bare workspace is included here, and the
    // agent-hosts list without a host is left out.
    auto isAgentSettingsGate = [&](std::string_view path) {
        return matches("/api/workspace/{ws}", path) ||
               matches("/api/workspace/{ws}/agent-connections", path) ||
               matches("/api/workspace/{ws}/agent-hosts/{host}", path);
    };
    // One expected flag for each predicate above. Rows with no flag set are near misses, such as
    // one segment too many or a trailing slash.
    struct Case {
        const char* path;
        bool cancel, thread, openTarget, openedIn, settingsRoute, settingsGate;
    } cases[] = {
        {"/api/runs/abc123/cancel", true, false, false, false, false, false},
        {"/api/runs/abc12/cancel", false, false, false, false, false, false},
        {"/api/runs/abc123/cancel/", false, false, false, false, false, false},
        {"/api/workspace/w/tasks/t/thread", false, true, false, false, false, false},
        {"/api/workspace/w/tasks/t/thread/owner", false, false, false, false, false, false},
        {"/api/workspace//tasks/t/thread", false, false, false, false, false, false},
        {"/api/workspace/w/tasks/t/open-target", false, false, true, false, false, false},
        {"/api/workspace/w/tasks/t/opened-in", false, false, false, true, false, false},
        {"/api/workspace/w/tasks/a/b/opened-in", false, false, false, false, false, false},
        {"/api/workspace/w/agent-connections", false, false, false, false, true, true},
        {"/api/workspace/w/agent-hosts", false, false, false, false, true, false},
        {"/api/workspace/w/agent-hosts/h", false, false, false, false, true, true},
        {"/api/workspace/w/agent-hosts/h/x", false, false, false, false, false, false},
        {"/api/workspace/w", false, false, false, false, false, true},
        {"/api/workspace/w/", false, false, false, false, false, false},
        {"/api/workspace/", false, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(isRunCancel(c.path), c.cancel);
        EXPECT_EQ(isTaskLeaf(c.path, "thread"), c.thread);
        EXPECT_EQ(isTaskLeaf(c.path, "open-target"), c.openTarget);
        EXPECT_EQ(isTaskLeaf(c.path, "opened-in"), c.openedIn);
        EXPECT_EQ(isAgentSettingsRoute(c.path), c.settingsRoute);
        EXPECT_EQ(isAgentSettingsGate(c.path), c.settingsGate);
    }
}

// Such a target could be read as one route before its path is resolved and as another after:
// "/api/runs/../mail/x" begins under runs but resolves to "/api/mail/x". Dot segments are refused
// in plain or encoded form, also between encoded slashes or backslashes, and so is a fragment. The
// query is not judged, so "?path=../x" passes, as do "..." and ".x", which are ordinary names.
TEST(RoutePathPatterns, AmbiguousTargets) {
    struct Case {
        const char* target;
        bool ambiguous;
    } cases[] = {
        {"/api/runs", false},
        {"/api/runs?limit=5", false},
        {"/api/runs/abc123/report", false},
        {"/api/r%75ns", false},
        {"/api/runs?path=../x", false},
        {"/api/runs?next=a%2Fb", false},
        {"/api/runs/..", true},
        {"/api/runs/../mail/x", true},
        {"/api/runs/./x", true},
        {"/api/runs/%2e%2e/mail/x", true},
        {"/api/runs/.%2E/mail", true},
        {"/api/runs/%2E/x", true},
        {"/api/runs%2F..%2Fmail", true},
        {"/api/runs%2f..%2fmail", true},
        {"/api/runs\\..\\mail", true},
        {"/api/runs%5C..%5Cmail", true},
        {"/api/runs#frag", true},
        {"/api/runs/...", false},
        {"/api/runs/.x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(routepaths::isAmbiguousTarget(c.target), c.ambiguous);
    }
}

// Leading, doubled and trailing slashes give no pieces, so this path splits into api, workspace
// and x, and "/" gives an empty list.
TEST(RoutePathSegments, DropsEmptyPieces) {
    auto pieces = routepaths::segments("//api//workspace/x/");
    // Must end the test on a wrong count, since the lines below index into the list.
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0], "api");
    EXPECT_EQ(pieces[2], "x");
    EXPECT_TRUE(routepaths::segments("/").empty());
}

}  // namespace
}  // namespace tovren

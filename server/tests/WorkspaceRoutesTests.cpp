// The workspace routes over real loopback sockets: each store operation's
// answer, the replay of mutations, the error mapping and who may call what.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "server/tests/ServerHarness.h"
#include "support/Log.h"

namespace tovren::linktest {
namespace {

// GoogleTest builds a new fixture, and with it a new harness, for each test, so tests can reuse
// workspace w and task t1 without seeing each other's data. Within one test the requests share
// state and their order matters, as later answers depend on earlier writes.
struct WorkspaceRoutesTest : ::testing::Test {
    ServerHarness harness;

    // Sends with the harness's page headers, to which `more` is added, while plain sends only the
    // headers it is given. The choice matters where a route treats the page differently, as the
    // workspace replace does with agent preferences.
    RawAnswer page(const std::string& method, const std::string& target,
                   const std::string& body = {}, HeaderList more = {}) {
        return harness.call(method, target, harness.pageHeadersPlus(more), body);
    }
    RawAnswer plain(const std::string& method, const std::string& target,
                    const std::string& body = {}, HeaderList headers = {}) {
        return harness.call(method, target, headers, body);
    }
    // The ASSERT returns from this helper only, so a failed create marks the test as failed but
    // its body still runs on. The default title is there because a create without a title is
    // refused.
    void createTask(const std::string& id, const std::string& title = "Task") {
        ASSERT_EQ(
            page("POST", "/api/workspace/w/tasks", Json({{"id", id}, {"title", title}}).dump())
                .status,
            201);
    }
};

TEST_F(WorkspaceRoutesTest, TaskLifecycle) {
    createTask("t1", "First");
    auto read = plain("GET", "/api/workspace/w/tasks/t1");
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.json()["title"], "First");
    EXPECT_EQ(read.header("cache-control"), "no-cache");

    auto list = plain("GET", "/api/workspace/w/tasks");
    ASSERT_EQ(list.status, 200);
    // The create above is the only write so far, so a size of 1 shows that the list holds that
    // task and nothing else.
    EXPECT_EQ(list.json().size(), 1u);

    auto updated = plain("PATCH", "/api/workspace/w/tasks/t1", "{\"title\":\"Second\"}");
    EXPECT_EQ(updated.status, 200);
    EXPECT_EQ(updated.json()["title"], "Second");

    auto whole = plain("GET", "/api/workspace/w");
    ASSERT_EQ(whole.status, 200);
    EXPECT_FALSE(whole.json().contains("mailTaskState"));

    auto deleted = plain("DELETE", "/api/workspace/w/tasks/t1");
    EXPECT_EQ(deleted.status, 204);
    // A 204 carries neither a body nor a content type, so both are checked along with the status.
    EXPECT_TRUE(deleted.body.empty());
    EXPECT_FALSE(deleted.has("content-type"));
    EXPECT_EQ(plain("GET", "/api/workspace/w/tasks/t1").status, 404);
}

TEST_F(WorkspaceRoutesTest, MutationsReplayTheirFirstAnswer) {
    // The space and the tab around m-1 are deliberate: the repeat below sends the bare m-1, and
    // the two count as one mutation only if the surrounding whitespace is dropped.
    HeaderList id = {{"x-tovren-mutation", " m-1\t"}};
    auto first = plain("POST", "/api/workspace/w/tasks", "{\"id\":\"t1\",\"title\":\"A\"}", id);
    auto again = plain("POST", "/api/workspace/w/tasks", "{\"id\":\"t1\",\"title\":\"A\"}",
                       {{"x-tovren-mutation", "m-1"}});
    EXPECT_EQ(first.status, 201);
    EXPECT_EQ(again.status, 201);
    EXPECT_EQ(first.body, again.body);
    // The key ignores method and path: an update with the same id replays the create.
    auto update = plain("PATCH", "/api/workspace/w/tasks/t1", "{\"title\":\"B\"}", id);
    EXPECT_EQ(update.status, 201);
    // The title is still A, so the PATCH was answered from the recorded create and never changed
    // the task. Its 201 above is the create's status, where a real update answers 200.
    EXPECT_EQ(plain("GET", "/api/workspace/w/tasks/t1").json()["title"], "A");
    // Another workspace has its own keys.
    EXPECT_EQ(plain("POST", "/api/workspace/v/tasks", "{\"id\":\"t1\",\"title\":\"V\"}", id)
                  .json()["title"],
              "V");
    // A delete replays as a bodiless 204.
    HeaderList del = {{"x-tovren-mutation", "d-1"}};
    // Without the replay the second DELETE would find no task and answer 404, so the repeated 204
    // can only come from the record.
    EXPECT_EQ(plain("DELETE", "/api/workspace/w/tasks/t1", "", del).status, 204);
    auto replayed = plain("DELETE", "/api/workspace/w/tasks/t1", "", del);
    EXPECT_EQ(replayed.status, 204);
    EXPECT_TRUE(replayed.body.empty());
    // A failure is not recorded.
    HeaderList bad = {{"x-tovren-mutation", "f-1"}};
    // The id f-1 is spent on a 404 first and then sent again once the task exists. Had the failure
    // been recorded, the second PATCH would replay 404 instead of reaching the store and answering
    // 200. The create in between carries no mutation id.
    EXPECT_EQ(plain("PATCH", "/api/workspace/w/tasks/none", "{\"title\":\"x\"}", bad).status, 404);
    createTask("none");
    EXPECT_EQ(plain("PATCH", "/api/workspace/w/tasks/none", "{\"title\":\"x\"}", bad).status, 200);
}

TEST_F(WorkspaceRoutesTest, ErrorMapping) {
    // The comment case needs this task, and the stale revision case needs this one write: it
    // leaves the workspace at revision 1, the number the 409 answer reports. No case in the table
    // may succeed in writing to w, or that number moves.
    createTask("t1");
    std::vector<std::string> logged;
    // The sink holds a reference to the local `logged`, so it must be taken out again before the
    // test returns.
    setLogSink([&](std::string_view line) { logged.emplace_back(line); });
    // One request and its whole expected answer. `reason` is the text of the status line: 400,
    // 404, 409 and 500 have their usual phrases, while 422 is sent with the plain word Error. A
    // body cut off in mid-JSON answers 500 on a task create but 400 on a workspace replace, so the
    // two routes have separate cases.
    struct Case {
        const char* name;
        const char* method;
        const char* target;
        std::string body;
        int status;
        Json answer;
        const char* reason;
    } cases[] = {
        {"empty create body",
         "POST",
         "/api/workspace/w/tasks",
         "",
         400,
         {{"error", "invalid JSON object"}},
         "Bad Request"},
        {"array create body",
         "POST",
         "/api/workspace/w/tasks",
         "[]",
         400,
         {{"error", "invalid JSON object"}},
         "Bad Request"},
        {"cut-off create body",
         "POST",
         "/api/workspace/w/tasks",
         "{\"id\":",
         500,
         {{"error", "local storage error"}},
         "Internal Server Error"},
        {"seq without opId",
         "POST",
         "/api/workspace/w/tasks",
         "{\"seq\":1}",
         400,
         {{"error", "invalid task: id and title required"}},
         "Bad Request"},
        {"task without id",
         "POST",
         "/api/workspace/w/tasks",
         "{\"title\":\"t9\"}",
         400,
         {{"error", "invalid task: id and title required"}},
         "Bad Request"},
        {"task without title",
         "POST",
         "/api/workspace/w/tasks",
         "{\"id\":\"t9\"}",
         400,
         {{"error", "title is empty"}},
         "Bad Request"},
        {"missing task",
         "GET",
         "/api/workspace/w/tasks/nope",
         "",
         404,
         {{"error", "task not found"}},
         "Not Found"},
        {"missing recap",
         "GET",
         "/api/recaps/abc",
         "",
         404,
         {{"error", "recap not found"}},
         "Not Found"},
        {"recap without body",
         "POST",
         "/api/workspace/w/recaps",
         "{\"title\":\"x\"}",
         400,
         {{"error", "recap requires title and body"}},
         "Bad Request"},
        {"empty comment",
         "POST",
         "/api/workspace/w/tasks/t1/comments",
         "{\"text\":\"  \"}",
         400,
         {{"error", "text is empty"}},
         "Bad Request"},
        {"empty objective",
         "POST",
         "/api/workspace/w/objectives",
         "{\"title\":\" \"}",
         400,
         {{"error", "title is empty"}},
         "Bad Request"},
        {"workspace replace, empty",
         "PUT",
         "/api/workspace/w",
         "",
         400,
         {{"error", "invalid workspace"}},
         "Bad Request"},
        {"workspace replace, not json",
         "PUT",
         "/api/workspace/w",
         "{",
         400,
         {{"error", "invalid workspace"}},
         "Bad Request"},
        {"workspace replace, schema 2",
         "PUT",
         "/api/workspace/w",
         "{\"schemaVersion\":2,\"tasks\":[]}",
         422,
         {{"error", "workspace schema too new"}, {"schemaVersion", 2}, {"known", 1}},
         "Error"},
        {"workspace replace, stale rev",
         "PUT",
         "/api/workspace/w",
         "{\"rev\":99,\"tasks\":[]}",
         409,
         {{"error", "revision conflict"}, {"rev", 1}},
         "Conflict"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = plain(c.method, c.target, c.body);
        EXPECT_EQ(answer.status, c.status);
        // The whole JSON value is compared, so an extra field in an error answer fails the case
        // just as a missing one does.
        EXPECT_EQ(answer.json(), c.answer);
        EXPECT_EQ(answer.reason, c.reason);
    }
    // The sink is removed before the ASSERT below, which may leave the test early. The loop uses
    // only EXPECT checks, so a mismatch there does not skip this line.
    setLogSink({});
    // The line comes from the cut-off create, the one case answered with 500. The refusals with
    // 4xx statuses must leave the log empty.
    ASSERT_EQ(logged.size(), 1u) << "only the storage error is logged";
    // With a start position of 0, rfind can match only at index 0, which makes this a test for the
    // prefix.
    EXPECT_EQ(logged[0].rfind("[tovren] local API error: ", 0), 0u);
}

TEST_F(WorkspaceRoutesTest, MailOperations) {
    // The opId and seq make this create an operation that can be recognised when it is sent again,
    // here without any mutation header.
    const std::string create =
        "{\"id\":\"mail-x\",\"title\":\"Mail\",\"opId\":\"op-000001\",\"seq\":1,"
        "\"origin\":{\"kind\":\"mail\",\"mailRef\":{\"identity\":\"x\"}}}";
    auto first = plain("POST", "/api/workspace/w/tasks", create);
    auto again = plain("POST", "/api/workspace/w/tasks", create);
    EXPECT_EQ(first.status, 201);
    EXPECT_FALSE(first.json().contains("applied"));
    // The same operation sent twice is no error: the repeat answers 200 instead of 201 and marks
    // itself with applied set to before, a field the first answer leaves out.
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.json()["applied"], "before");
    // A second create of the same task by another operation.
    auto existing = plain("POST", "/api/workspace/w/tasks",
                          "{\"id\":\"mail-x\",\"title\":\"Mail\",\"opId\":\"op-000002\",\"seq\":2,"
                          "\"origin\":{\"kind\":\"mail\",\"mailRef\":{\"identity\":\"x\"}}}");
    // Here the id is the same but the opId is new, so it is not taken for a repeat: the task
    // already there wins and the create is refused.
    EXPECT_EQ(existing.status, 409);
    EXPECT_EQ(existing.json(), Json({{"reason", "existing-id"}}));
    // A deleted mail task reads as gone, with the status line "Error".
    EXPECT_EQ(plain("DELETE", "/api/workspace/w/tasks/mail-x").status, 204);
    auto gone = plain("GET", "/api/workspace/w/tasks/mail-x");
    // A deleted mail task is remembered and answers 410, unlike the ordinary task in
    // TaskLifecycle, which answers 404 after its delete.
    EXPECT_EQ(gone.status, 410);
    EXPECT_EQ(gone.reason, "Error");
    EXPECT_EQ(gone.json(), Json({{"reason", "deleted"}}));
}

TEST_F(WorkspaceRoutesTest, Recaps) {
    auto created =
        plain("POST", "/api/workspace/w/recaps", "{\"title\":\"Week\",\"body\":\"Done\"}");
    ASSERT_EQ(created.status, 201);
    // The server picks the recap's id, so the test reads it from the answer and builds the
    // expected url and the later paths from it.
    std::string id = created.json()["id"];
    EXPECT_EQ(created.json(), Json({{"id", id}, {"url", "/r/" + id}}));
    // Reading a recap takes only its id, with no workspace in the path, whereas deleting it must
    // go through the workspace that owns it.
    EXPECT_EQ(plain("GET", "/api/recaps/" + id).json()["title"], "Week");
    // The delete through workspace v must fail without touching the recap, or the delete through w
    // that follows would find nothing to remove.
    EXPECT_EQ(plain("DELETE", "/api/workspace/v/recaps/" + id).status, 404);
    auto removed = plain("DELETE", "/api/workspace/w/recaps/" + id);
    // Unlike a task delete, which answers a bodiless 204, this one answers 200 with a small JSON
    // object.
    EXPECT_EQ(removed.status, 200);
    EXPECT_EQ(removed.json(), Json({{"ok", true}}));
}

// Checks the nesting limit from both sides for each route: one array level too many is refused
// with a message that says so, and the deepest value that still fits is stored.
TEST_F(WorkspaceRoutesTest, BodiesTooDeepToStoreAreRefusedByName) {
    // Arrays nested `depth` levels deep, as text.
    auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    createTask("t1");
    // The prefix and suffix wrap the nested arrays into a body that is otherwise valid for its
    // route, so depth is the only ground for refusing it.
    struct Case {
        const char* method;
        const char* target;
        std::string prefix, suffix;
        std::size_t levels;  // levels the store adds around the body's value
    };
    // A whole-workspace body is stored at its own depth: the reader refuses
    // it before the store sees it.
    const Case cases[] = {
        {"POST", "/api/workspace/w/tasks", R"({"id":"t2","title":"x","extra":)", "}", 3},
        {"PATCH", "/api/workspace/w/tasks/t1", R"({"extra":)", "}", 3},
        {"POST", "/api/workspace/w/recaps", R"({"title":"Day","body":"b","extra":)", "}", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        // The deepest value that still fits once the store has wrapped it. If the maximum were
        // 100, a task with 3 added levels could hold 97: 97 + 3 reaches 100 and passes, while 98 +
        // 3 makes 101 and is refused. The arithmetic is unsigned, so the maximum must stay above
        // `levels`.
        const std::size_t limit = json::maxNestingDepth - c.levels;
        auto refused = page(c.method, c.target, c.prefix + nested(limit + 1) + c.suffix);
        EXPECT_EQ(refused.status, 400);
        // value() gives an empty string when the answer has no error field, so a differently
        // shaped object fails the check rather than throwing.
        EXPECT_NE(refused.json().value("error", "").find("nested too deeply"), std::string::npos);
        auto accepted = page(c.method, c.target, c.prefix + nested(limit) + c.suffix);
        // Any status below 300 will do, because the creates answer 201 and the update 200.
        EXPECT_LT(accepted.status, 300) << accepted.body;
    }
}

TEST_F(WorkspaceRoutesTest, CommentsAndObjectives) {
    createTask("t1");
    auto comment = plain("POST", "/api/workspace/w/tasks/t1/comments",
                         "{\"text\":\" hi \",\"sessionId\":\" s1 \",\"engine\":\"claude\"}");
    EXPECT_EQ(comment.status, 201);
    // Text and session id come back without their surrounding spaces. A run id that was not sent
    // is left out of the answer altogether rather than stored as an empty value.
    EXPECT_EQ(comment.json()["text"], "hi");
    EXPECT_EQ(comment.json()["sessionId"], "s1");
    EXPECT_FALSE(comment.json().contains("runId"));
    auto objective = plain("POST", "/api/workspace/w/objectives", "{\"title\":\" Ship \"}");
    EXPECT_EQ(objective.status, 201);
    EXPECT_EQ(objective.json()["title"], "Ship");
}

TEST_F(WorkspaceRoutesTest, UsersAliasAndUpsertPaths) {
    createTask("upsert");
    // PATCH of .../tasks/upsert updates the task whose id is "upsert".
    EXPECT_EQ(plain("PATCH", "/api/workspace/w/tasks/upsert", "{\"title\":\"U\"}").json()["title"],
              "U");
    // Doubled slashes do not count as segments.
    EXPECT_EQ(plain("GET", "/api//workspace/w//tasks/upsert").status, 200);
}

// Who may call what.
TEST_F(WorkspaceRoutesTest, DaemonSignedRoutesRefuseEveryoneElse) {
    createTask("t1");
    struct Case {
        const char* method;
        const char* target;
        const char* body;
    } cases[] = {
        {"PUT", "/api/workspace/w/agent-connections/commit", "{\"connections\":{}}"},
        {"POST", "/api/workspace/w/mail-ops/op-1/cancel", ""},
        {"PUT", "/api/workspace/w/tasks/t1/launch", "{}"},
        {"PUT", "/api/users/w/tasks/t1/launch", "{}"},
        {"POST", "/api/workspace/w/tasks/t1/agent-status", "{}"},
        {"PUT", "/api/workspace/w/tasks/t1/pending-launch",
         "{\"runId\":\"run-abc123\",\"status\":\"started\"}"},
        {"PUT", "/api/workspace/w/tasks/t1/thread", "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        auto answer = page(c.method, c.target, c.body);
        EXPECT_EQ(answer.status, 403);
        EXPECT_EQ(answer.json(), Json({{"error", "sidecar token required"}}));
        auto signedAnswer = harness.daemonCall(c.method, c.target, c.body);
        // Only the permission check is tested here. Several of these bodies are empty or
        // incomplete, so the store may still refuse them for its own reasons, and any status but
        // 403 passes.
        EXPECT_NE(signedAnswer.status, 403) << signedAnswer.body;
    }
}

TEST_F(WorkspaceRoutesTest, DaemonSignedRoutesAnswerAsTheStoreDoes) {
    createTask("t1");
    auto commit = harness.daemonCall("PUT", "/api/workspace/w/agent-connections/commit",
                                     "{\"connections\":{\"github\":true}}");
    EXPECT_EQ(commit.status, 200);
    EXPECT_TRUE(commit.json().contains("tasks"));
    // Connections must be an object: the array is refused with 400 although it is valid JSON.
    auto invalid = harness.daemonCall("PUT", "/api/workspace/w/agent-connections/commit",
                                      "{\"connections\":[]}");
    EXPECT_EQ(invalid.status, 400);
    EXPECT_EQ(invalid.json(), Json({{"error", "invalid connections"}}));
    // No earlier request in this test used op-000001, yet the cancel succeeds, so cancelling does
    // not depend on the operation being known already.
    auto cancel = harness.daemonCall("POST", "/api/workspace/w/mail-ops/op-000001/cancel");
    EXPECT_EQ(cancel.status, 200);
    EXPECT_EQ(cancel.json(), Json({{"cancelled", true}}));
    const std::string plan =
        "{\"plan\":{\"runId\":\"run-abc123\",\"engine\":\"claude\",\"cwd\":\"/"
        "src\"},\"expectRunId\":null,\"answeredAskedAt\":null}";
    // The task was created under /api/workspace/w and is found here under /api/users/w, so both
    // paths lead to the same workspace.
    auto launch = harness.daemonCall("PUT", "/api/users/w/tasks/t1/launch", plan);
    EXPECT_EQ(launch.status, 200);
    EXPECT_EQ(launch.json()["plan"]["runId"], "run-abc123");
    auto badPlan = harness.daemonCall("PUT", "/api/workspace/w/tasks/t1/launch", "{\"plan\":{}}");
    EXPECT_EQ(badPlan.status, 400);
    EXPECT_EQ(badPlan.json(), Json({{"error", "invalid launch plan"}}));
    auto pending =
        harness.daemonCall("PUT", "/api/workspace/w/tasks/t1/pending-launch", "{\"runId\":\"\"}");
    EXPECT_EQ(pending.status, 400);
    EXPECT_EQ(pending.json(), Json({{"error", "runId and status are required"}}));
    auto thread = harness.daemonCall("PUT", "/api/workspace/w/tasks/nope/thread", "{}");
    // The request is wrong in two ways, an unknown task and an empty thread, and the test leaves
    // open which of them is reported.
    EXPECT_TRUE(thread.status == 404 || thread.status == 400) << thread.body;
    // A body cut off in mid-JSON gets the route's own 400 here, not the 500 that a task create
    // gives for one.
    auto notJson = harness.daemonCall("PUT", "/api/workspace/w/tasks/t1/thread", "[");
    EXPECT_EQ(notJson.status, 400);
    EXPECT_EQ(notJson.json(), Json({{"error", "invalid thread"}}));
}

TEST_F(WorkspaceRoutesTest, AgentStatusRefusalIsSentAsTheDoorGaveIt) {
    createTask("t1");
    auto refused = harness.daemonCall("POST", "/api/workspace/w/tasks/t1/agent-status", "{}");
    EXPECT_EQ(refused.status, 400);
    // The refusal keeps its extra refused field next to the error, where most error answers in
    // these tests hold only the error text. Comparing the whole object catches a route that
    // rewrites it.
    EXPECT_EQ(refused.json(), Json({{"error", "session is invalid"}, {"refused", true}}));
}

// A run can be claimed in the x-tovren-run header or in a comment's runId. Either claim is refused
// with 403 unless the daemon signed the request.
TEST_F(WorkspaceRoutesTest, RunClaimsNeedProof) {
    createTask("t1");
    HeaderList run = {{"x-tovren-run", "run-abc123"}};
    // An unproven run header may not stamp anything.
    auto claimed = plain("PATCH", "/api/workspace/w/tasks/t1", "{\"title\":\"x\"}", run);
    EXPECT_EQ(claimed.status, 403);
    EXPECT_EQ(claimed.json(), Json({{"error", "run credential required"}}));
    // This request has no run header at all: the runId in the body is enough to count as a claim.
    EXPECT_EQ(plain("POST", "/api/workspace/w/tasks/t1/comments",
                    "{\"text\":\"x\",\"runId\":\"run-abc123\"}")
                  .status,
              403);
    EXPECT_EQ(plain("POST", "/api/workspace/w/objectives", "{\"title\":\"x\"}", run).status, 403);
    // Signed by the daemon, the same update is stamped with the run.
    auto stamped = harness.daemonCall("PATCH", "/api/workspace/w/tasks/t1",
                                      "{\"title\":\"y\",\"lastRunId\":\"old\"}", run);
    ASSERT_EQ(stamped.status, 200);
    // The body asked for lastRunId old, and the header's run replaces it, so a caller cannot
    // choose the stamp through the body.
    EXPECT_EQ(stamped.json()["lastRunId"], "run-abc123");
    EXPECT_TRUE(stamped.json()["lastRunAt"].is_number_integer());
    // A comment whose body runId is blank takes the (proven) header's run.
    auto comment = harness.daemonCall("POST", "/api/workspace/w/tasks/t1/comments",
                                      "{\"text\":\"done\",\"runId\":\"  \"}", run);
    ASSERT_EQ(comment.status, 201);
    EXPECT_EQ(comment.json()["runId"], "run-abc123");
    // Without any run the page writes as before, unstamped.
    auto pageWrite = plain("PATCH", "/api/workspace/w/tasks/t1", "{\"title\":\"z\"}");
    EXPECT_EQ(pageWrite.status, 200);
    // The update changes only the title. An unstamped write leaves the earlier stamp in place
    // instead of clearing it.
    EXPECT_EQ(pageWrite.json()["lastRunId"], "run-abc123") << "kept from before";
}

TEST_F(WorkspaceRoutesTest, ThreadOwnership) {
    createTask("t1");
    const std::string target = "/api/workspace/w/tasks/t1/thread/owner";
    // Ties the task to session s1, the value that the sessionId in the requests below is compared
    // with.
    ASSERT_EQ(page("PATCH", "/api/workspace/w/tasks/t1",
                   "{\"agent\":{\"sessionId\":\"s1\",\"engine\":\"codex\"}}")
                  .status,
              200);
    EXPECT_EQ(page("PUT", target, "{}").json(), Json({{"error", "sessionId is required"}}));
    EXPECT_EQ(page("PUT", target, "{\"sessionId\":\"\"}").status, 400);
    // The extra segment a pushes thread and owner one place along. The request is refused with the
    // missing sessionId answer even though its body has one.
    EXPECT_EQ(
        page("PUT", "/api/workspace/w/tasks/t1/a/thread/owner", "{\"sessionId\":\"s1\"}").json(),
        Json({{"error", "sessionId is required"}}));
    EXPECT_EQ(
        page("PUT", "/api/workspace/w/tasks/nope/thread/owner", "{\"sessionId\":\"s1\"}").json(),
        Json({{"error", "task not found"}}));
    auto other = page("PUT", target, "{\"sessionId\":\"s2\"}");
    EXPECT_EQ(other.status, 409);
    EXPECT_EQ(other.json(), Json({{"reason", "other-session"}}));
    // Only the third and fifth segments count.
    auto taken = page("PUT", "/api/workspace/w/anything/t1/thread/owner", "{\"sessionId\":\"s1\"}");
    EXPECT_EQ(taken.status, 200);
    EXPECT_EQ(taken.json()["agent"]["thread"]["owner"], "person");
    EXPECT_EQ(harness.daemon().receivedCount(), 0u) << "no run assignee, no limit release";
}

// Follows a run until it is the task's assignee, then takes the thread over. Each step needs the
// one before it, so the preparation uses ASSERT and stops at the first failure.
TEST_F(WorkspaceRoutesTest, ThreadOwnershipReleasesTheRunsLimits) {
    createTask("t1");
    // The daemon saves a plan, the page asks for it, the daemon reports it
    // started: the run becomes the assignee.
    const std::string plan =
        "{\"plan\":{\"runId\":\"run-abc123\",\"engine\":\"claude\",\"cwd\":\"/"
        "src\"},\"expectRunId\":null,\"answeredAskedAt\":null}";
    ASSERT_EQ(harness.daemonCall("PUT", "/api/workspace/w/tasks/t1/launch", plan).status, 200);
    ASSERT_EQ(
        page("PATCH", "/api/workspace/w/tasks/t1",
             "{\"agent\":{\"pendingLaunch\":{\"runId\":\"run-abc123\"},\"sessionId\":\"s1\"}}")
            .status,
        200);
    auto started = harness.daemonCall("PUT", "/api/workspace/w/tasks/t1/pending-launch",
                                      "{\"runId\":\"run-abc123\",\"status\":\"started\"}");
    ASSERT_EQ(started.status, 200);
    ASSERT_EQ(started.json()["assignee"]["runId"], "run-abc123");

    // The daemon's reply is set before the page's request, because the route calls the daemon
    // while that request is still waiting for its answer.
    harness.daemon().answer(DaemonReply::json(200, "{}"));
    auto taken = page("PUT", "/api/workspace/w/tasks/t1/thread/owner", "{\"sessionId\":\"s1\"}");
    EXPECT_EQ(taken.status, 200);
    EXPECT_EQ(taken.json()["id"], "t1");
    // The page sent only a session id, so the run in this path was taken from the task's assignee.
    EXPECT_TRUE(oneSignedRequest(harness.daemon().received(), "POST",
                                 "/api/runs/run-abc123/release-limits"));

    // Without the daemon's 200 the page gets the unavailable answer.
    harness.daemon().answer(DaemonReply::json(500, "{}"));
    // The run is still the assignee after the first takeover, so taking the thread again asks the
    // daemon again, and its 500 reaches the page as a 503.
    auto refused = page("PUT", "/api/workspace/w/tasks/t1/thread/owner", "{\"sessionId\":\"s1\"}");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.json(), Json({{"error", "engine not running"}}));
}

TEST_F(WorkspaceRoutesTest, OpenReservation) {
    createTask("t1");
    // An empty body goes on as an empty object, which the store refuses.
    auto empty = page("PUT", "/api/workspace/w/tasks/t1/opened-in");
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(empty.json(), Json({{"error", "invalid open"}}));
    auto reserved = page("PUT", "/api/workspace/w/tasks/t1/opened-in",
                         "{\"openId\":\"open-123\",\"app\":\"claude\",\"dir\":\"/src\"}");
    EXPECT_EQ(reserved.status, 200) << reserved.body;
    // This DELETE carries its openId in the body, and a well-formed one for an unknown task is
    // answered with the task error.
    EXPECT_EQ(
        page("DELETE", "/api/workspace/w/tasks/nope/opened-in", "{\"openId\":\"open-123\"}").json(),
        Json({{"error", "task not found"}}));
}

// Both replaces send the same two preferences with different values. Without the page headers,
// agent.mode keeps its stored value on while theme changes to light, so the rest of the replace
// still takes effect. Neither body names a rev, and no revision conflict is raised.
TEST_F(WorkspaceRoutesTest, ReplaceWithoutThePageKeepsAgentPreferences) {
    auto withPage =
        page("PUT", "/api/workspace/w", "{\"prefs\":{\"agent.mode\":\"on\",\"theme\":\"dark\"}}");
    ASSERT_EQ(withPage.status, 200);
    auto withoutPage = plain("PUT", "/api/workspace/w",
                             "{\"prefs\":{\"agent.mode\":\"off\",\"theme\":\"light\"}}");
    ASSERT_EQ(withoutPage.status, 200);
    EXPECT_EQ(withoutPage.json()["prefs"]["agent.mode"], "on");
    EXPECT_EQ(withoutPage.json()["prefs"]["theme"], "light");
}

}  // namespace
}  // namespace tovren::linktest

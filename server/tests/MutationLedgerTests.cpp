/*
 * Checks how answers to writes are remembered by mutation id and given again. The first tests use
 * a MutationLedger directly for its capacity, eviction order and key form. The ServeMutation tests
 * go through WorkspaceRoutes: each run() uses a new connection but the fixture's one server, so an
 * answer recorded by one call can be replayed by the next. The flag that run() returns, whether
 * the handler ran, is what tells a fresh answer from a replay.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

#include "server/http/LocalRequest.h"
#include "server/http/MutationLedger.h"
#include "workspace/routes/WorkspaceRoutes.h"
#include "workspace/LocalWorkspaceStore.h"
#include "server/tests/ServerTestSupport.h"
#include "support/Clock.h"

namespace tovren {
namespace {

using servertest::RecordingConnection;

std::string keyOf(int i) { return MutationLedger::key("w", "m" + std::to_string(i)); }

TEST(MutationLedger, KeepsTheLeastRecentlyUsedOrderAtCapacity) {
    MutationLedger ledger;
    ASSERT_EQ(ledger.capacity(), 500u);
    for (int i = 0; i < 500; ++i) ledger.record(keyOf(i), 201, Json{{"n", i}});
    EXPECT_EQ(ledger.size(), 500u);

    // A replay makes the oldest the most recent; the next new key then evicts
    // the second oldest instead.
    ASSERT_TRUE(ledger.recorded(keyOf(0)));
    ledger.record(keyOf(500), 201, Json{{"n", 500}});
    EXPECT_EQ(ledger.size(), 500u);
    EXPECT_TRUE(ledger.recorded(keyOf(0)));
    EXPECT_FALSE(ledger.recorded(keyOf(1)));
    EXPECT_TRUE(ledger.recorded(keyOf(2)));

    // Recording a key again replaces its answer and makes it most recent.
    ledger.record(keyOf(3), 200, Json{{"n", "again"}});
    // The lookups above count as uses, so the order is now 4 to 500 without 0, 2 and 3, then 0, 2,
    // 3. These 497 new keys push out exactly 4 to 500. Had recording key 3 again not moved it, it
    // would have been the first to go.
    for (int i = 501; i < 998; ++i) ledger.record(keyOf(i), 201, std::nullopt);
    const auto again = ledger.recorded(keyOf(3));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    EXPECT_EQ(again->body, Json({{"n", "again"}}));
    EXPECT_FALSE(ledger.recorded(keyOf(4)));
}

TEST(MutationLedger, KeyIsUserBarId) {
    EXPECT_EQ(MutationLedger::key("local", "abc"), "local|abc");
}

class ServeMutation : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<WorkspaceRoutes>(
            std::make_unique<LocalWorkspaceStore>(folder.base() / "data", clock), clock);
    }

    // The path names workspace w in every request; the ledger key follows the user given to run(),
    // which is how KeysArePerWorkspace tells its two writes apart.
    static LocalRequest withHeaders(std::map<std::string, std::string> headers) {
        LocalRequest request;
        request.method = "POST";
        request.path = "/api/workspace/w/tasks";
        request.headers = std::move(headers);
        return request;
    }

    // Runs one mutation; answers the reply and whether the handler ran.
    std::pair<servertest::Reply, bool> run(const LocalRequest& request, const std::string& user,
                                           MutationAnswer answer) {
        auto connection = std::make_shared<RecordingConnection>();
        bool ran = false;
        server->serveMutation(connection, request, user, [&] {
            ran = true;
            return answer;
        });
        // The reply has to be complete when serveMutation returns, replayed or fresh, because it
        // is read back on the next line.
        EXPECT_EQ(connection->writes, 1);
        return {connection->reply(), ran};
    }

    // The server is built from the folder and the clock, so it is declared after them and
    // destroyed before them.
    servertest::TempWebFolder folder;
    FakeClock clock{fromUnixMillis(1700000000123)};
    std::unique_ptr<WorkspaceRoutes> server;
};

TEST_F(ServeMutation, ReplaysTheStoredAnswerWithoutRunningAgain) {
    const auto first =
        run(withHeaders({{"x-tovren-mutation", "m1"}}), "w", {201, Json{{"id", "t1"}}});
    EXPECT_TRUE(first.second);
    EXPECT_EQ(first.first.status, 201);

    // Same id with other spaces around it, another answer: the stored one.
    const auto again =
        run(withHeaders({{"x-tovren-mutation", " \tm1\t "}}), "w", {200, Json{{"id", "other"}}});
    EXPECT_FALSE(again.second);
    // The second handler offers status 200 and another id, so equal raw bytes show that status,
    // headers and body all came from the first answer.
    EXPECT_EQ(again.first.raw, first.first.raw);
}

TEST_F(ServeMutation, KeysArePerWorkspace) {
    run(withHeaders({{"x-tovren-mutation", "m1"}}), "w1", {201, Json{{"ws", 1}}});
    const auto other =
        run(withHeaders({{"x-tovren-mutation", "m1"}}), "w2", {201, Json{{"ws", 2}}});
    EXPECT_TRUE(other.second);
    EXPECT_EQ(other.first.body, R"({"ws":2})");
}

TEST_F(ServeMutation, FailuresAndUnmarkedWritesAreNotRecorded) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> headers;
        MutationAnswer answer;
    };
    // 300 is the first status past the 2xx range and pins its upper edge. An id of only spaces and
    // tabs counts as no id.
    const std::vector<Case> cases = {
        {"a refusal", {{"x-tovren-mutation", "refused"}}, {409, Json{{"error", "conflict"}}}},
        {"a redirect-range status", {{"x-tovren-mutation", "odd"}}, {300, Json{{"x", 1}}}},
        {"no mutation id", {}, {201, Json{{"x", 1}}}},
        {"a blank mutation id", {{"x-tovren-mutation", " \t "}}, {201, Json{{"x", 1}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(run(withHeaders(c.headers), "w", c.answer).second);
        // The second run is the real check: had the first answer been recorded, this one would be
        // a replay and its flag false.
        EXPECT_TRUE(run(withHeaders(c.headers), "w", c.answer).second);
    }
}

TEST_F(ServeMutation, AThrownErrorPassesThroughAndIsNotRecorded) {
    const auto request = withHeaders({{"x-tovren-mutation", "boom"}});
    auto connection = std::make_shared<RecordingConnection>();
    EXPECT_THROW(
        server->serveMutation(connection, request, "w",
                              []() -> MutationAnswer { throw std::runtime_error("store failed"); }),
        std::runtime_error);
    EXPECT_EQ(connection->writes, 0);
    // The failed attempt must not use up the id: the same request runs its handler again and can
    // succeed.
    EXPECT_TRUE(run(request, "w", {201, Json{{"ok", true}}}).second);
}

TEST_F(ServeMutation, AnswerWithoutBodyIsReplayedWithoutBody) {
    const auto request = withHeaders({{"x-tovren-mutation", "delete-1"}});
    const auto first = run(request, "w", {204, std::nullopt});
    const auto again = run(request, "w", {204, std::nullopt});
    EXPECT_FALSE(again.second);
    EXPECT_EQ(again.first.status, 204);
    // A missing body is kept apart from a JSON null: the replay names no content type and has
    // length 0.
    EXPECT_EQ(again.first.header("Content-Type"), std::nullopt);
    EXPECT_EQ(again.first.header("Content-Length"), "0");
    EXPECT_EQ(again.first.raw, first.first.raw);
}

TEST_F(ServeMutation, AttributedStampsTheActingRun) {
    const Json sent = {{"title", "t"}, {"lastRunId", "client"}, {"lastRunAt", 1}};
    // Without a run id, or with a blank one, the client's own lastRunId and lastRunAt pass through
    // unchanged; with one, both are replaced.
    EXPECT_EQ(server->attributed(sent, withHeaders({})), sent);
    EXPECT_EQ(server->attributed(sent, withHeaders({{"x-tovren-run", " \t"}})), sent);

    // The clock now stands at 1700000000123.999 ms; rounding instead of cutting would stamp
    // 1700000000124.
    clock.advance(std::chrono::microseconds(999));  // the fraction is cut off
    const Json stamped = server->attributed(sent, withHeaders({{"x-tovren-run", " run-7 "}}));
    EXPECT_EQ(stamped,
              Json({{"title", "t"}, {"lastRunId", "run-7"}, {"lastRunAt", 1700000000123}}));
    // JSON equality treats an integer and a float of the same value as equal, so the number's type
    // needs its own check.
    EXPECT_TRUE(stamped["lastRunAt"].is_number_integer());
}

}  // namespace
}  // namespace tovren

// Wipe everything: the daemon's data first, then, only once it confirmed,
// the workspace, the sound packs and the Google connection.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

#include "server/GoogleCalendarGateway.h"
#include "server/http/LocalResponse.h"
#include "server/tests/QuietPackEngine.h"
#include "server/tests/ServerHarness.h"
#include "settings/AppSettings.h"
#include "support/Environment.h"

namespace tovren::linktest {
namespace {

// What happened, in order, across the fakes and the daemon.
struct EventLog {
    // Events come from the daemon's handler and the Google fake as well as the test, so each
    // access takes the lock.
    std::mutex mutex;
    std::vector<std::string> events;
    void add(std::string event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
    // Returns a copy, so the caller can compare it without holding the lock.
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return events;
    }
};

class FakeGoogle final : public GoogleCalendarGateway {
public:
    FakeGoogle(EventLog& log, bool result, std::filesystem::path packRoot)
        : log_(log), result_(result), packRoot_(std::move(packRoot)) {}
    void route(std::shared_ptr<LocalConnection> connection, const LocalRequest&,
               const std::string&) override {
        LocalResponse::sendError(*connection, 404, "not found");
    }
    // Records whether the pack folder had already gone when Google's turn came, which is how the
    // log proves the order of the two steps. A folder that never existed counts as gone too.
    void disconnect(std::function<void(bool)> completion) override {
        if (!std::filesystem::exists(packRoot_)) log_.add("packs gone");
        log_.add("google");
        completion(result_);
    }

private:
    // Only a reference, so the log has to outlive this object.
    EventLog& log_;
    bool result_;
    std::filesystem::path packRoot_;
};

struct WipeTest : ::testing::Test {
    // Declared before the harness and therefore destroyed after it, because the gateway and the
    // daemon's handler both refer to it.
    EventLog log;
    testkit::TempFolder packFolder;
    std::filesystem::path packRoot;
    std::unique_ptr<ServerHarness> harness;

    // The first switch decides whether there is a pack engine, the second whether its store can be
    // deleted, the third what Google reports on disconnecting.
    void start(bool packs = true, bool packsGone = true, bool google = true,
               const LaunchFlags& flags = {}) {
        HarnessOptions options;
        editApp(options.settings).flags = flags;
        // A folder the system will not let anyone delete stands for a pack
        // store that cannot be wiped.
        packRoot =
            packsGone ? packFolder.path() / "packs" : std::filesystem::path("/proc/self/fdinfo");
        if (packs) options.packs = servertest::quietPackEngine(packRoot);
        options.google = std::make_shared<FakeGoogle>(log, google, packRoot);
        harness = std::make_unique<ServerHarness>(options);
        // One workspace file to erase.
        auto created = harness->call("POST", "/api/workspace/local/tasks", harness->pageHeaders(),
                                     "{\"id\":\"t1\",\"title\":\"Keep me\"}");
        // Without this file taskStillThere would be false from the beginning and prove nothing
        // about the wipe.
        ASSERT_EQ(created.status, 201);
    }
    void daemonAnswers(int status, std::string body) {
        // The handler logs when the request arrives, before it replies, so "daemon" comes ahead of
        // whatever its confirmation sets off.
        harness->daemon().answer([this, status, body](const DaemonRequest&) {
            log.add("daemon");
            return DaemonReply::json(status, body);
        });
    }
    RawAnswer wipe(const std::string& body = {}) {
        return harness->call("POST", "/api/wipe", harness->pageHeaders(), body);
    }
    bool taskStillThere() {
        // Asks through the server and not the disk, so it needs a harness that is still running.
        return harness->call("GET", "/api/workspace/local/tasks/t1").status == 200;
    }
};

TEST_F(WipeTest, DaemonFirstThenEveryLocalItemInOrder) {
    start();
    daemonAnswers(200, "{\"ok\":true,\"items\":[{\"item\":\"agent-sessions\",\"ok\":true}]}");
    auto answer = wipe();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("cache-control"), "no-store");
    Json body = answer.json();
    EXPECT_EQ(body["ok"], true);
    std::vector<std::string> names;
    for (const Json& item : body["items"]) names.push_back(item["item"]);
    // The daemon's own items come first, followed by the local ones in the order they were erased.
    EXPECT_EQ(names, (std::vector<std::string>{"agent-sessions", "workspace", "music-packs",
                                               "google-calendar"}));
    // "packs gone" before "google" shows that the packs were deleted by the time Google was
    // disconnected.
    EXPECT_EQ(log.all(), (std::vector<std::string>{"daemon", "packs gone", "google"}));
    EXPECT_FALSE(taskStillThere());

    auto seen = harness->daemon().received();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/api/wipe");
    EXPECT_EQ(seen[0].body, "{}") << "an empty page body is sent as {}";
    EXPECT_EQ(seen[0].headers["content-type"], "application/json");
    EXPECT_TRUE(seen[0].proofValid);
}

TEST_F(WipeTest, PageBodyIsSentUnchanged) {
    start();
    daemonAnswers(200, "{\"ok\":true,\"items\":[]}");
    EXPECT_EQ(wipe("{\"keepLogs\":true}").status, 200);
    EXPECT_EQ(harness->daemon().received()[0].body, "{\"keepLogs\":true}");
}

TEST_F(WipeTest, DaemonConfirmsWithNoItemsOfItsOwn) {
    start();
    daemonAnswers(200, "{\"ok\":true,\"items\":[]}");
    auto body = wipe().json();
    // Three items are left, the local ones, so an empty list from the daemon still counts as
    // confirmation when ok is true.
    ASSERT_EQ(body["items"].size(), 3u);
    EXPECT_EQ(body["items"][0]["item"], "workspace");
}

// Confirmation takes a 200 status, ok set to true and a list of item objects. Missing any one of
// them ends the wipe with 500 before a local step runs.
TEST_F(WipeTest, NothingLocalIsErasedWithoutTheDaemonsConfirmation) {
    // Stands in the answer when the daemon gave no usable items, so the page still learns which
    // part failed.
    const Json fallback = Json::array(
        {{{"item", "agent-data"}, {"ok", false}, {"error", "agent process not running"}}});
    struct Case {
        const char* name;
        int status;
        std::string body;
        // Usable items are tidied before they are passed on. In the last row the first item has no
        // name and becomes "agent-data", its "yes" is not a boolean and becomes false, and in the
        // second the error 5 is dropped because it is not text.
        Json items;
    } cases[] = {
        {"not ok and no items", 200, "{\"ok\":false,\"items\":[]}", fallback},
        {"500 with ok and an item", 500, "{\"ok\":true,\"items\":[{\"item\":\"a\",\"ok\":true}]}",
         Json::array({{{"item", "a"}, {"ok", true}}})},
        {"empty body", 200, "", fallback},
        {"not json", 200, "<html>", fallback},
        {"items not objects", 200, "{\"ok\":true,\"items\":[1]}", fallback},
        {"no items", 200, "{\"ok\":true}", fallback},
        {"normalised items, not ok", 200,
         "{\"ok\":false,\"items\":[{\"ok\":\"yes\",\"error\":\"busy\"},{\"item\":\"\",\"ok\":true,"
         "\"error\":5}]}",
         Json::array({{{"item", "agent-data"}, {"ok", false}, {"error", "busy"}},
                      {{"item", ""}, {"ok", true}}})},
    };
    // One server serves all the rows, so the task checked at the end has to survive each refused
    // wipe.
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        daemonAnswers(c.status, c.body);
        auto answer = wipe();
        EXPECT_EQ(answer.status, 500);
        EXPECT_EQ(answer.json(), Json({{"ok", false}, {"items", c.items}}));
    }
    EXPECT_TRUE(taskStillThere());
    // Any entry other than "daemon" would mean that the Google step had been reached.
    for (const auto& event : log.all()) EXPECT_EQ(event, "daemon");
}

TEST_F(WipeTest, DaemonNotListening) {
    start();
    harness->stopDaemon();
    auto answer = wipe();
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.json()["items"].size(), 1u);
    EXPECT_EQ(answer.json()["items"][0]["error"], "agent process not running");
    EXPECT_TRUE(taskStillThere());
}

TEST_F(WipeTest, LateDaemonIsAFailureAndNeverASecondAnswer) {
    start();
    // The reply would confirm the wipe, but it is held back until releaseHeld, so the server has
    // to give up waiting first.
    harness->daemon().answer(
        DaemonReply::late(DaemonReply::json(200, "{\"ok\":true,\"items\":[]}")));
    auto answer = wipe();
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.answers, 1);
    // Now the confirmation does arrive. It must neither answer the page again nor start erasing
    // after the failure was reported.
    harness->daemon().releaseHeld();
    EXPECT_TRUE(harness->daemon().waitUntilReleased());
    EXPECT_TRUE(taskStillThere());
    // This daemon reply does not write to the log, so an entry could only come from the Google
    // fake.
    EXPECT_TRUE(log.all().empty());
}

TEST_F(WipeTest, LocalFailuresMakeIt500) {
    // The packs cannot be deleted and Google reports failure. Both items are still listed, so a
    // failed step does not stop the one after it.
    start(true, false, false);
    daemonAnswers(200, "{\"ok\":true,\"items\":[]}");
    auto answer = wipe();
    EXPECT_EQ(answer.status, 500);
    Json items = answer.json()["items"];
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[1], Json({{"item", "music-packs"}, {"ok", false}}));
    EXPECT_EQ(items[2], Json({{"item", "google-calendar"}, {"ok", false}}));
}

TEST_F(WipeTest, WithoutPackEngineThereIsNoPackItem) {
    start(false);
    daemonAnswers(200, "{\"ok\":true,\"items\":[]}");
    auto items = wipe().json()["items"];
    for (const Json& item : items) EXPECT_NE(item["item"], "music-packs");
    // Workspace and Google remain; a missing engine leaves its item out instead of reporting it as
    // failed.
    EXPECT_EQ(items.size(), 2u);
}

TEST_F(WipeTest, TestRunWithoutItsDaemonDoesNotAskIt) {
    // Isolation without --qa-agentd means there is no daemon to ask, so the local steps run
    // without a confirmation and the wipe still succeeds.
    start(true, true, true, LaunchFlags::from({"Tovren", "--qa-isolated"}));
    auto answer = wipe();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(harness->daemon().receivedCount(), 0u);
    EXPECT_EQ(answer.json()["items"].size(), 3u);
}

}  // namespace
}  // namespace tovren::linktest

// Create, patch, read, delete, upsert by ledger key, connection switches.
#include "workspace/tests/StoreFixture.h"

#include <nlohmann/json.hpp>

namespace tovren::storetest {
namespace {

// The tests share a store, a clock and the operation objects from the fixture, and GoogleTest
// builds a new fixture object for each test. The revision on disk doubles as a write counter: a
// stored change raises it by one, so comparing it shows whether a call wrote anything.
class TaskOperations : public StoreFixture {};

// Counts units, not bytes or characters. With the 8-byte thumbsUp and 500 times, the result is
// 4000 bytes and 1000 code points but 500 perceived characters, which is what the limit tests rely
// on. Zero times gives an empty string.
std::string repeat(const std::string& unit, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) {
        text += unit;
    }
    return text;
}

// A thumbs-up with a skin-tone modifier: two code points, one character.
const std::string thumbsUp = "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd";

TEST_F(TaskOperations, CreateAddsDefaultsAndKeepsEveryKey) {
    Json task =
        taskOps.create("local", Json{{"id", "t1"}, {"title", "Write"}, {"custom", Json{{"a", 1}}}});
    // The whole object is compared, so a missing default, a lost custom key or an unexpected extra
    // key would each fail here.
    EXPECT_EQ(task, (Json{{"id", "t1"},
                          {"title", "Write"},
                          {"custom", Json{{"a", 1}}},
                          {"channelId", "product"},
                          {"plannedMin", 30},
                          {"priority", "none"},
                          {"done", false},
                          {"dayISO", ""},
                          {"subtasks", Json::array()}}));
    EXPECT_EQ(revOnDisk(), 1);
    // A value that is sent wins over the default: plannedMin stays 5 instead of becoming 30.
    EXPECT_EQ(
        taskOps.create(
            "local",
            Json{{"id", "t2"}, {"title", "x"}, {"done", true}, {"plannedMin", 5}})["plannedMin"],
        5);
    EXPECT_EQ(revOnDisk(), 2);
}

TEST_F(TaskOperations, TitleAndNotesLimitsCountUserPerceivedCharacters) {
    struct Case {
        const char* label;
        Json body;
        // Holds std::nullopt when the store must accept the body.
        std::optional<LocalStoreError::Case> error;
    };
    // Pairs on either side of a limit fix the boundary: 500 passes and 501 fails. The body without
    // title and id expects emptyTitle, so the title is checked before the id. A numeric title
    // counts as empty, while numeric notes are accepted. The padded title is 1 + 499 + 1 = 501
    // characters, so trimming before counting would wrongly let it through.
    const std::vector<Case> cases = {
        {"blank title", Json{{"id", "a"}, {"title", "   "}}, LocalStoreError::Case::emptyTitle},
        {"line breaks only", Json{{"id", "a"}, {"title", "\n\t \r\n"}},
         LocalStoreError::Case::emptyTitle},
        {"no title and no id", Json::object(), LocalStoreError::Case::emptyTitle},
        {"numeric title", Json{{"id", "a"}, {"title", 5}}, LocalStoreError::Case::emptyTitle},
        {"501 letters", Json{{"id", "a"}, {"title", repeat("x", 501)}},
         LocalStoreError::Case::titleTooLong},
        {"500 letters", Json{{"id", "a"}, {"title", repeat("x", 500)}}, std::nullopt},
        {"500 emoji with modifiers", Json{{"id", "a"}, {"title", repeat(thumbsUp, 500)}},
         std::nullopt},
        {"501 emoji with modifiers", Json{{"id", "a"}, {"title", repeat(thumbsUp, 501)}},
         LocalStoreError::Case::titleTooLong},
        {"blanks count toward the limit",
         Json{{"id", "a"}, {"title", " " + repeat("x", 499) + " "}},
         LocalStoreError::Case::titleTooLong},
        {"16001 notes", Json{{"id", "a"}, {"title", "t"}, {"notes", repeat("n", 16001)}},
         LocalStoreError::Case::notesTooLong},
        {"16000 notes", Json{{"id", "a"}, {"title", "t"}, {"notes", repeat("n", 16000)}},
         std::nullopt},
        {"numeric notes", Json{{"id", "a"}, {"title", "t"}, {"notes", 12}}, std::nullopt},
        {"title but no id", Json{{"title", "t"}}, LocalStoreError::Case::invalidTask},
        {"empty id", Json{{"id", ""}, {"title", "t"}}, LocalStoreError::Case::invalidTask},
        {"numeric id", Json{{"id", 7}, {"title", "t"}}, LocalStoreError::Case::invalidTask},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The cases share one store. Accepted bodies reuse the id "a", which is fine because
        // create replaces an existing task.
        auto error = storeError([&] { taskOps.create("local", c.body); });
        if (c.error) {
            // ASSERT leaves the test here when no error came back, since the next line
            // dereferences it.
            ASSERT_TRUE(error);
            // Names are compared instead of enum values so that a failure prints readable words.
            EXPECT_EQ(LocalStoreError::name(error->errorCase()), LocalStoreError::name(*c.error));
        } else {
            EXPECT_FALSE(error);
        }
    }
}

// Blanks matter when deciding whether a title is empty, but the text is stored exactly as sent,
// line break included.
TEST_F(TaskOperations, TheStoredTitleIsNotTrimmed) {
    EXPECT_EQ(addTask("t1", Json{{"title", "  padded \n"}})["title"], "  padded \n");
}

// Replacing takes the old entry out and appends the new one, so the order a, b becomes b, a. Code
// that relies on list positions must expect this move.
TEST_F(TaskOperations, CreatingAnExistingIdReplacesItAndMovesItLast) {
    addTask("a");
    addTask("b");
    taskOps.create("local", Json{{"id", "a"}, {"title", "Again"}});
    Json tasks = store.tasks("local");
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0]["id"], "b");
    EXPECT_EQ(tasks[1]["title"], "Again");
}

TEST_F(TaskOperations, PatchSetsKeysButNeverTheId) {
    addTask("t1", Json{{"notes", "n"}});
    Json patched = taskOps.update("local", "t1",
                                  Json{{"id", "other"}, {"notes", nullptr}, {"plannedMin", 90}});
    EXPECT_EQ(patched["id"], "t1");
    // A null in a patch is stored as null; it does not remove the key.
    EXPECT_TRUE(patched["notes"].is_null());
    EXPECT_EQ(patched["plannedMin"], 90);
    EXPECT_EQ(patched["title"], "Task t1");
    // The returned task must equal what a fresh lookup gives, so callers can use the result
    // without reading again.
    EXPECT_EQ(taskOps.task("local", "t1"), patched);
}

TEST_F(TaskOperations, PatchChecksOnlyTheTitleItCarries) {
    // A stored title that would fail the check is never looked at.
    storeTaskRaw(Json{{"id", "t1"}, {"title", ""}});
    EXPECT_NO_THROW(taskOps.update("local", "t1", Json{{"done", false}}));
    EXPECT_STORE_ERROR(taskOps.update("local", "t1", Json{{"title", "  "}}), emptyTitle);
    // Null is refused for the title, although the same patch value is accepted for notes.
    EXPECT_STORE_ERROR(taskOps.update("local", "t1", Json{{"title", nullptr}}), emptyTitle);
    EXPECT_STORE_ERROR(taskOps.update("local", "t1", Json{{"notes", repeat("n", 16001)}}),
                       notesTooLong);
}

TEST_F(TaskOperations, UnknownIdsAreNotFoundAndWriteNothing) {
    addTask();
    EXPECT_STORE_ERROR(taskOps.update("local", "nope", Json{{"done", true}}), taskNotFound);
    EXPECT_STORE_ERROR(taskOps.remove("local", "nope"), taskNotFound);
    EXPECT_STORE_ERROR(taskOps.task("local", "nope"), taskNotFound);
    // The revision is still 1 from addTask, so none of the three failed calls wrote the document.
    EXPECT_EQ(revOnDisk(), 1);
}

TEST_F(TaskOperations, DeleteRemovesEveryCopyAndTombstonesOnlyMailTasks) {
    addTask("plain");
    storeTaskRaw(Json{{"id", "mail-x"}, {"title", "From mail"}});
    // The comment is added before the delete so that the test can see whether it outlives its
    // task.
    commentOps.append("local", "plain", "note", std::nullopt, std::nullopt, std::nullopt, nullptr,
                      std::nullopt);

    taskOps.remove("local", "plain");
    EXPECT_FALSE(mailOps.isTombstone("local", "plain"));
    // Comments of a deleted task stay.
    EXPECT_EQ(store.workspace("local")["comments"]["plain"].size(), 1u);

    taskOps.remove("local", "mail-x");
    EXPECT_TRUE(mailOps.isTombstone("local", "mail-x"));
    // The tombstone maps the task id to its deletion time as UTC text. An exact value can be
    // expected because the fixture's clock stands still until advance is called.
    EXPECT_EQ(store.workspace("local")["mailTaskState"]["tombstones"]["mail-x"],
              "2023-11-14T22:13:20Z");
    EXPECT_EQ(store.tasks("local"), Json::array());
}

TEST_F(TaskOperations, UpsertByLedgerKeyUpdatesOnlyTheSessionAndRun) {
    Json body{{"id", "t1"},
              {"title", "From a session"},
              {"agentSession", Json{{"ledgerKey", "k1"}, {"state", "working"}}}};
    auto created = taskOps.upsertByLedgerKey("local", body);
    EXPECT_TRUE(created.created);
    EXPECT_EQ(created.task.get()["channelId"], "product");

    // Moves the clock five seconds past the creation, so a lastRunAt stamped during the update can
    // be told from an earlier time.
    advance(5000);
    // This body would fail create, with its empty title and 20000 characters of notes. It is
    // accepted because ledger key k1 already has a task: id, title and notes are then neither
    // checked nor copied.
    Json again{{"id", "ignored"},
               {"title", ""},
               {"notes", repeat("n", 20000)},
               {"lastRunId", "run-1"},
               {"agentSession", Json{{"ledgerKey", "k1"}, {"state", "finished"}}}};
    auto updated = taskOps.upsertByLedgerKey("local", again);
    EXPECT_FALSE(updated.created);
    EXPECT_EQ(updated.task.get()["id"], "t1");
    EXPECT_EQ(updated.task.get()["title"], "From a session");
    EXPECT_EQ(updated.task.get()["agentSession"]["state"], "finished");
    EXPECT_EQ(updated.task.get()["lastRunId"], "run-1");
    // Without a lastRunAt in the body, the update stamps the current time next to the new
    // lastRunId.
    EXPECT_EQ(updated.task.get()["lastRunAt"], now());

    // A lastRunAt that is sent is kept as it is, even when it isn't a number.
    again["lastRunAt"] = "as sent";
    EXPECT_EQ(taskOps.upsertByLedgerKey("local", again).task.get()["lastRunAt"], "as sent");
    // A replay always writes.
    EXPECT_EQ(revOnDisk(), 3);
}

TEST_F(TaskOperations, UpsertNeedsALedgerKeyAndANewTaskNeedsWhatCreateNeeds) {
    // Id and title are valid in each round, so the error can come only from the session: null, not
    // an object, no key, an empty key or a numeric key.
    for (const Json& session : {Json(nullptr), Json("k"), Json::object(), Json{{"ledgerKey", ""}},
                                Json{{"ledgerKey", 3}}}) {
        EXPECT_STORE_ERROR(
            taskOps.upsertByLedgerKey("local",
                                      Json{{"id", "a"}, {"title", "t"}, {"agentSession", session}}),
            invalidTask);
    }
    // The key is usable but matches no task, so the call falls through to creation and its title
    // check.
    EXPECT_STORE_ERROR(taskOps.upsertByLedgerKey(
                           "local", Json{{"id", "a"}, {"agentSession", Json{{"ledgerKey", "k"}}}}),
                       emptyTitle);
}

TEST_F(TaskOperations, AgentConnectionsReplaceTheWholeSwitchValue) {
    documentOps.putWorkspace("local", Json{{"prefs", Json{{"theme", "dark"}}}}, false,
                             std::nullopt);
    documentOps.setAgentConnections("local", Json{{"mail", true}, {"calendar", true}});
    Json written = documentOps.setAgentConnections("local", Json{{"mail", false}});
    // The calendar switch is gone because the new value replaces the old one without merging,
    // while theme, a neighbouring preference, survives. The name agent.connections is one flat key
    // containing a dot, not a nested path.
    EXPECT_EQ(written["prefs"],
              (Json{{"theme", "dark"}, {"agent.connections", Json{{"mail", false}}}}));
    // One putWorkspace and two switch calls make three writes, and the returned document already
    // carries the revision of its own write.
    EXPECT_EQ(written["rev"], 3);
}

TEST_F(TaskOperations, TasksListSkipsNothingButANonObjectListGivesEmpty) {
    addTask("a");
    Json document = *onDisk();
    document["tasks"].push_back("stray");
    // Writes the file directly, since the stray string has to get into the list without passing
    // through the task operations.
    writeText(file("local.json"), json::pretty(document));
    EXPECT_EQ(store.tasks("local"), Json::array());
    // Lookups skip the stray element, and writes keep it.
    EXPECT_EQ(taskOps.task("local", "a")["id"], "a");
    addTask("b");
    // The three elements are a, the stray string and b. A write must not drop what it doesn't
    // understand.
    EXPECT_EQ(onDisk()->at("tasks").size(), 3u);
}

}  // namespace
}  // namespace tovren::storetest

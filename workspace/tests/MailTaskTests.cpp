// Mail-derived tasks: operation ids, sequences, cancels and tombstones.
#include "workspace/tests/StoreFixture.h"

#include <nlohmann/json.hpp>

namespace tovren::storetest {
namespace {

// Sends mail operations through mailOps.apply and checks how they change a stored task. An
// operation carries an opId, which makes a resend recognizable, and a seq, which must rise with
// each change. Both end up in the task's origin.mailRef as opIds and opSeq, next to the identity
// that ties the task to its mail. Cancelled operations and deleted tasks are remembered in the
// workspace, so a late create is refused. Tests use task mail-m1 in workspace local unless they
// need a second one.
class MailTasks : public StoreFixture {
protected:
    // Extra keys go into mailRef beside the identity, not into the origin itself; the create test
    // relies on that difference.
    static Json origin(const std::string& identity, Json extra = Json::object()) {
        Json ref{{"identity", identity}};
        for (auto& [k, v] : extra.items()) {
            ref[k] = v;
        }
        return Json{{"kind", "mail"}, {"mailRef", ref}};
    }
    // The id has to be "mail-" plus the identity, so "m1" gives "mail-m1". seq is a Json value so
    // that tests can send text, booleans and fractions.
    static Json createBody(const std::string& opId, Json seq, const std::string& identity = "m1") {
        return Json{{"id", "mail-" + identity},
                    {"title", "Reply"},
                    {"opId", opId},
                    {"seq", seq},
                    {"origin", origin(identity)}};
    }
    MailOpResult create(const std::string& opId = "op-create", Json seq = 1) {
        return mailOps.apply("local", "mail-m1", createBody(opId, seq), true);
    }
    // The final false asks for a change to an existing task, where create passes true. fields are
    // added last and may include keys that the store is expected to ignore.
    MailOpResult change(const std::string& opId, Json seq, Json fields = Json::object()) {
        Json body{{"opId", opId}, {"seq", seq}};
        for (auto& [k, v] : fields.items()) {
            body[k] = v;
        }
        return mailOps.apply("local", "mail-m1", body, false);
    }
};

TEST_F(MailTasks, OperationIdsAndSequencesAreChecked) {
    const std::vector<std::pair<std::string, Json>> refused = {
        {"op-1234", 1},              // 7 characters
        {"op 12345", 1},             // a blank
        {"op.12345", 1},             // a dot
        {std::string(129, 'a'), 1},  // 129 characters
        {"op-12345", 0},             // sequence 0
        {"op-12345", 1.5},           // not an integer
        {"op-12345", "1"},           // text
        {"op-12345", true},          // boolean
    };
    for (const auto& [opId, seq] : refused) {
        SCOPED_TRACE(opId + " " + seq.dump());
        EXPECT_STORE_ERROR(create(opId, seq), invalidTask);
    }
    EXPECT_STORE_ERROR(mailOps.apply("local", "mail-m1", Json{{"seq", 1}}, true), invalidTask);
    // Refused operations must not even create the workspace file.
    EXPECT_FALSE(std::filesystem::exists(file("local.json")));

    // These are the accepted limits: "op-12345" has 8 characters, one more than the refused
    // "op-1234", and 128 is one below the refused 129.
    EXPECT_FALSE(create("op-12345", 1).appliedBefore);
    EXPECT_FALSE(change(std::string(128, 'z'), 2).appliedBefore);
}

TEST_F(MailTasks, CreateStoresTheTaskWithItsOriginAndNoDefaults) {
    Json body = createBody("op-create", 1);
    body["origin"] = origin("m1", Json{{"thread", "abc"}});
    // Unknown keys directly under origin are dropped, while thread inside mailRef is kept.
    body["origin"]["extra"] = "dropped";
    auto result = mailOps.apply("local", "mail-m1", body, true);
    EXPECT_FALSE(result.appliedBefore);
    // Compares the whole task, so a default field added on create would fail here. opId and seq
    // appear only inside mailRef, as opIds and opSeq.
    EXPECT_EQ(result.task,
              (Json{{"id", "mail-m1"},
                    {"title", "Reply"},
                    {"origin", Json{{"kind", "mail"},
                                    {"mailRef", Json{{"identity", "m1"},
                                                     {"thread", "abc"},
                                                     {"opSeq", 1},
                                                     {"opIds", Json::array({"op-create"})}}}}}}));
}

TEST_F(MailTasks, ResendingAnAppliedOperationAnswersItWithoutWriting) {
    Json first = create().task;
    auto again = create();
    // The opId is already in the task's opIds, so the stored task is the answer and the revision
    // stays at 1.
    EXPECT_TRUE(again.appliedBefore);
    EXPECT_EQ(again.task, first);
    EXPECT_EQ(revOnDisk(), 1);
}

TEST_F(MailTasks, OriginMustNameTheTask) {
    Json body = createBody("op-create", 1);
    body["origin"]["mailRef"]["identity"] = "m2";
    EXPECT_STORE_ERROR(mailOps.apply("local", "mail-m1", body, true), invalidTask);
    // The body is rebuilt for each case so that it has a single defect and an earlier one cannot
    // cause the refusal.
    body = createBody("op-create", 1);
    body["origin"]["kind"] = "page";
    EXPECT_STORE_ERROR(mailOps.apply("local", "mail-m1", body, true), invalidTask);
    body = createBody("op-create", 1);
    body.erase("origin");
    EXPECT_STORE_ERROR(mailOps.apply("local", "mail-m1", body, true), invalidTask);
    EXPECT_STORE_ERROR(mailOps.apply("local", "", createBody("op-create", 1), true), invalidTask);
}

TEST_F(MailTasks, ChangesMustRaiseTheSequence) {
    create("op-create", 1);
    // Jumping from 1 to 5 is allowed; a sequence has to rise but need not be consecutive.
    change("op-change5", 5);
    auto late = storeError([&] { change("op-change3", 3); });
    // Stops the test here if nothing was thrown, because the next lines dereference the result.
    ASSERT_TRUE(late);
    EXPECT_EQ(late->errorCase(), LocalStoreError::Case::mailSeqTaken);
    // The error carries the sequence already stored, 5, not the 3 that was sent, so the caller can
    // tell how far the task has moved.
    EXPECT_EQ(late->number(), 5);
    // An equal sequence is refused as well when the opId is new; only a resend of the same
    // operation may repeat it.
    auto same = storeError([&] { change("op-other5", 5); });
    ASSERT_TRUE(same);
    EXPECT_EQ(same->number(), 5);
    // One write for the create and one for sequence 5; the two refusals added none.
    EXPECT_EQ(revOnDisk(), 2);
}

TEST_F(MailTasks, AChangeRecordsItsOperationAndIgnoresASentOrigin) {
    create("op-zzzzzz", 1);
    auto changed = change(
        "op-aaaaaa", 2, Json{{"title", "New title"}, {"origin", origin("m9")}, {"id", "mail-m9"}});
    EXPECT_EQ(changed.task.get()["id"], "mail-m1");
    EXPECT_EQ(changed.task.get()["title"], "New title");
    EXPECT_EQ(changed.task.get()["origin"]["mailRef"]["identity"], "m1");
    EXPECT_EQ(changed.task.get()["origin"]["mailRef"]["opSeq"], 2);
    // The create's id stays in the list, so its resend would still be recognized. op-aaaaaa comes
    // first although it was applied second, so the list does not run in order of arrival.
    EXPECT_EQ(changed.task.get()["origin"]["mailRef"]["opIds"],
              Json::array({"op-aaaaaa", "op-zzzzzz"}));
    EXPECT_FALSE(changed.task.get().contains("opId"));
    EXPECT_FALSE(changed.task.get().contains("seq"));
}

TEST_F(MailTasks, ChangeOfAMissingTaskAndCreateOfAnExistingOne) {
    EXPECT_STORE_ERROR(change("op-change1", 1), taskNotFound);
    create();
    // A new opId with a higher sequence is no resend, so the create meets the existing task
    // instead of being answered as applied.
    EXPECT_STORE_ERROR(create("op-second", 2), mailExisting);
}

TEST_F(MailTasks, TitleAndNotesAreCheckedOnTheResultingTask) {
    Json body = createBody("op-create", 1);
    body.erase("title");
    EXPECT_STORE_ERROR(mailOps.apply("local", "mail-m1", body, true), emptyTitle);
    // Reuses op-create, which works because the refused attempt above recorded neither the
    // operation nor the task.
    create();
    EXPECT_STORE_ERROR(change("op-change2", 2, Json{{"title", std::string(501, 'x')}}),
                       titleTooLong);
    // The same opId and sequence as the refused title change: a failed change uses up neither, or
    // this would be answered as already applied.
    EXPECT_STORE_ERROR(change("op-change2", 2, Json{{"notes", std::string(16001, 'x')}}),
                       notesTooLong);
    EXPECT_EQ(revOnDisk(), 1);
}

TEST_F(MailTasks, CancelledOperationsNeverLandAndAppliedOnesCannotBeCancelled) {
    mailOps.cancel("local", "op-cancel");
    // The cancel arrives before the operation it names, and no task has to exist for it to be
    // kept.
    EXPECT_STORE_ERROR(create("op-cancel", 1), mailCancelled);
    Json state = store.workspace("local")["mailTaskState"];
    EXPECT_EQ(state["cancelledOps"]["op-cancel"], "2023-11-14T22:13:20Z");
    // A repeated cancel moves the time forward.
    advance(60'000);
    mailOps.cancel("local", "op-cancel");
    EXPECT_EQ(store.workspace("local")["mailTaskState"]["cancelledOps"]["op-cancel"],
              "2023-11-14T22:14:20Z");

    // The cancel blocks one opId, not the task: mail-m1 can still be created by another operation.
    create("op-create", 1);
    EXPECT_STORE_ERROR(mailOps.cancel("local", "op-create"), mailApplied);
    // A cancel checks the opId's form like apply does, and "short" has just 5 characters.
    EXPECT_STORE_ERROR(mailOps.cancel("local", "short"), invalidTask);
}

TEST_F(MailTasks, DeletedMailTasksNeverComeBack) {
    create();
    taskOps.remove("local", "mail-m1");
    EXPECT_TRUE(mailOps.isTombstone("local", "mail-m1"));
    EXPECT_FALSE(mailOps.isTombstone("local", "mail-m2"));
    // Neither a fresh opId nor the higher sequence 9 gets past the tombstone that the removal
    // left.
    EXPECT_STORE_ERROR(create("op-again", 9), mailDeleted);
    // The check order: a cancelled operation for a deleted task is "cancelled".
    mailOps.cancel("local", "op-later");
    EXPECT_STORE_ERROR(create("op-later", 10), mailCancelled);
}

TEST_F(MailTasks, ChangesKeepTheAgentOwnedFieldsLikeThePagesWrites) {
    create();
    Json stored = taskOps.task("local", "mail-m1");
    // These fields are stored directly, because a mail operation is not able to set the
    // agent-owned ones.
    stored["agent"] = Json{{"launch", Json{{"runId", "run-123"}}},
                           {"launchLog", Json::array({Json{{"runId", "run-123"}}})},
                           {"thread", Json{{"kind", "run"}, {"sessionId", "s1"}}},
                           {"closedOpenIds", Json::array({"open-1"})},
                           {"pendingLaunch", Json{{"runId", "run-123"}}}};
    storeTaskRaw(stored);

    // The change tries three ways to lose data: a forged launch, an emptied launchLog, and thread
    // and closedOpenIds left out. The stored values must win in each.
    auto changed = change("op-change2", 2,
                          Json{{"title", "Edited"},
                               {"agent", Json{{"launch", Json{{"runId", "forged"}}},
                                              {"launchLog", Json::array()},
                                              {"pendingLaunch", Json{{"runId", "run-123"}}}}}});
    // A reference into changed, which therefore has to stay alive until the closing change below
    // has sent it back.
    const Json& agent = changed.task.get()["agent"];
    EXPECT_EQ(agent["launch"]["runId"], "run-123");
    EXPECT_EQ(agent["launchLog"], stored["agent"]["launchLog"]);
    EXPECT_EQ(agent["thread"], stored["agent"]["thread"]);
    EXPECT_EQ(agent["closedOpenIds"], Json::array({"open-1"}));

    // Completing it through mail closes it the way the page's writes do.
    auto closed = change("op-change3", 3, Json{{"done", true}, {"agent", agent}});
    // Completing the task drops the pending request but keeps the launch as a record of the run.
    EXPECT_FALSE(closed.task.get()["agent"].contains("pendingLaunch"));
    EXPECT_EQ(closed.task.get()["agent"]["launch"]["runId"], "run-123");

    // A create cannot plant agent-owned fields either.
    Json body = createBody("op-other", 1, "m2");
    body["agent"] = Json{{"launch", Json{{"runId", "forged"}}}, {"engine", "codex"}};
    // The task id follows the identity m2. Of the agent sent, engine is accepted and the forged
    // launch is removed without refusing the create.
    auto created = mailOps.apply("local", "mail-m2", body, true);
    EXPECT_EQ(created.task.get()["agent"], (Json{{"engine", "codex"}}));
}

}  // namespace
}  // namespace tovren::storetest

// Comments (idempotent per run and kind, with artifacts) and objectives.
#include "workspace/tests/StoreFixture.h"

#include <nlohmann/json.hpp>

namespace tovren::storetest {
namespace {

// Appends comments and objectives through the fixture's operation objects, then compares each
// answer with what the store reads back or the file holds. The comment tests start from one task,
// t1, whose creation has already taken revision 1, so their revision checks count from there; the
// objective tests need no task. Time comes from the fixture's clock, so an expected stamp is
// startMillis plus whatever was passed to advance.
class Comments : public StoreFixture {
protected:
    void SetUp() override { addTask(); }

    // The parameter order differs from that of append, which takes engine, session and artifacts
    // before kind; the call below puts each one in its place. Four of the parameters are optional
    // strings, so two swapped arguments would still compile.
    CommentResult post(std::string_view text, std::optional<std::string> runId = std::nullopt,
                       std::optional<std::string> kind = std::nullopt,
                       const Json* artifacts = nullptr,
                       std::optional<std::string> engine = std::nullopt,
                       std::optional<std::string> sessionId = std::nullopt) {
        return commentOps.append("local", "t1", text, runId, engine, sessionId, artifacts, kind);
    }
};

// Ids are made by the store, so a test can only check their shape: 12 lower-case hexadecimal
// digits. The type is tested first because get throws on a value that is not a string.
bool isShortId(const Json& value) {
    if (!value.is_string() || value.get<std::string>().size() != 12) {
        return false;
    }
    return value.get<std::string>().find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(Comments, TextIsTrimmedAndLimitedInCharacters) {
    EXPECT_STORE_ERROR(post(" \n\t "), emptyText);
    EXPECT_STORE_ERROR(post(std::string(4001, 'x')), textTooLong);
    // The limit counts the blanks around the text.
    EXPECT_STORE_ERROR(post(" " + std::string(3999, 'x') + " "), textTooLong);
    EXPECT_STORE_ERROR(commentOps.append("local", "nope", "hi", std::nullopt, std::nullopt,
                                         std::nullopt, nullptr, std::nullopt),
                       taskNotFound);
    // The four refused calls wrote nothing: the file is still at the revision SetUp's task gave
    // it.
    EXPECT_EQ(revOnDisk(), 1);

    auto stored = post("  word \n");
    EXPECT_TRUE(stored.created);
    // The id is copied from the answer because it cannot be predicted. Comparing the whole object
    // still proves that no empty kind, engine, runId or sessionId member was added.
    EXPECT_EQ(stored.comment,
              (Json{{"id", stored.comment.get()["id"]}, {"text", "word"}, {"at", startMillis}}));
    EXPECT_TRUE(isShortId(stored.comment.get()["id"]));
    EXPECT_EQ(store.workspace("local")["comments"]["t1"], Json::array({stored.comment}));
    EXPECT_TRUE(post(std::string(4000, 'x')).created);
}

TEST_F(Comments, ARunPostsOneCommentPerKind) {
    auto report = post("Done", "run-1", "report");
    EXPECT_TRUE(report.created);
    auto again = post("Done again", "run-1", "report");
    EXPECT_FALSE(again.created);
    // The repeat answers the stored comment, so its text is still "Done" and the new text is lost.
    // The revision stays at 2: one for the task, one for the first report.
    EXPECT_EQ(again.comment, report.comment);
    EXPECT_EQ(revOnDisk(), 2);

    EXPECT_TRUE(post("Why?", "run-1", "question").created);
    EXPECT_TRUE(post("Plain", "run-1").created);
    // The unknown kind falls back to none, and run-1 already has a comment without a kind
    // ("Plain"), so this is a repeat of that one.
    EXPECT_FALSE(
        post("Plain again", "run-1", "something else").created);  // an unknown kind is no kind
    EXPECT_TRUE(post("Another run", "run-2", "report").created);
    // The person's comments are never merged.
    EXPECT_TRUE(post("mine").created);
    EXPECT_TRUE(post("mine").created);
    // The six are the report, the question, "Plain", the report of run-2 and both "mine"; the two
    // repeats added nothing.
    EXPECT_EQ(store.workspace("local")["comments"]["t1"].size(), 6u);
}

TEST_F(Comments, UnknownKindsAndEnginesAreDropped) {
    // An unknown kind or engine does not refuse the comment, only the member is left out. An empty
    // session id counts as none.
    Json comment = post("x", std::nullopt, "note", nullptr, "gpt", "").comment;
    EXPECT_FALSE(comment.contains("kind"));
    EXPECT_FALSE(comment.contains("engine"));
    EXPECT_FALSE(comment.contains("sessionId"));
    comment = post("y", "run-9", "question", nullptr, "codex", "s-1").comment;
    EXPECT_EQ(comment["kind"], "question");
    EXPECT_EQ(comment["engine"], "codex");
    EXPECT_EQ(comment["sessionId"], "s-1");
    EXPECT_EQ(comment["runId"], "run-9");
}

TEST_F(Comments, ARunCommentStampsTheTask) {
    post("mine");
    EXPECT_FALSE(taskOps.task("local", "t1").contains("lastRunId"));
    // Moves the clock so that the stamp of the run's comment differs from the time the task was
    // created.
    advance(10);
    post("from a run", "run-7");
    Json task = taskOps.task("local", "t1");
    EXPECT_EQ(task["lastRunId"], "run-7");
    EXPECT_EQ(task["lastRunAt"], startMillis + 10);
}

TEST_F(Comments, ArtifactsAreCheckedAndCut) {
    // Eight entries go in and three come out, in their old order. A bad entry is skipped without
    // failing the rest. A ref is trimmed before it is measured, so the commit's 2002 characters
    // fit as 2000. A long label is cut instead, a blank one is left out, and the member "extra" is
    // not copied.
    Json artifacts = Json::array(
        {Json{{"kind", "url"}, {"ref", "  https://example.com/a  "}, {"label", " Site "}},
         Json{{"kind", "image"}, {"ref", "x.png"}}, "bare", Json{{"kind", "pr"}, {"ref", "   "}},
         Json{{"kind", "file"}, {"ref", 5}}, Json{{"kind", "dir"}, {"ref", std::string(2001, 'd')}},
         Json{{"kind", "commit"},
              {"ref", " " + std::string(2000, 'c') + " "},
              {"label", std::string(2500, 'l')},
              {"extra", true}},
         Json{{"kind", "file"}, {"ref", "f"}, {"label", "  "}}});
    auto kept = TaskComments::sanitizedArtifacts(&artifacts);
    ASSERT_TRUE(kept);
    EXPECT_EQ(
        *kept,
        Json::array({Json{{"kind", "url"}, {"ref", "https://example.com/a"}, {"label", "Site"}},
                     Json{{"kind", "commit"},
                          {"ref", std::string(2000, 'c')},
                          {"label", std::string(2000, 'l')}},
                     Json{{"kind", "file"}, {"ref", "f"}}}));

    Json many = Json::array();
    for (int i = 0; i < 25; ++i) {
        many.push_back(Json{{"kind", "file"}, {"ref", "f" + std::to_string(i)}});
    }
    kept = TaskComments::sanitizedArtifacts(&many);
    ASSERT_TRUE(kept);
    // The first 20 of the 25 are kept, f0 to f19, and the rest are dropped silently.
    ASSERT_EQ(kept->size(), 20u);
    EXPECT_EQ(kept->back()["ref"], "f19");

    // A list with no usable entry, a value that is not a list and a null pointer all give no
    // value, not an empty array. That is why the comment posted below has no artifacts member.
    Json none = Json::array({"x"});
    EXPECT_FALSE(TaskComments::sanitizedArtifacts(&none));
    Json notAList = Json{{"kind", "file"}};
    EXPECT_FALSE(TaskComments::sanitizedArtifacts(&notAList));
    EXPECT_FALSE(TaskComments::sanitizedArtifacts(nullptr));

    EXPECT_FALSE(post("no artifacts survive", std::nullopt, std::nullopt, &none)
                     .comment.get()
                     .contains("artifacts"));
    EXPECT_EQ(
        post("with", std::nullopt, std::nullopt, &artifacts).comment.get()["artifacts"].size(), 3u);
}

TEST_F(Comments, ALabelIsCutBetweenWholeCharacters) {
    // A family emoji is several code points and one character.
    const std::string family =
        "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7";
    std::string label;
    // One repeat more than the limit. Each family is five code points in 18 bytes, so the kept
    // label has 2000 * 18 = 36000 bytes; a cut counted in bytes or code points would come out
    // shorter.
    for (int i = 0; i < 2001; ++i) {
        label += family;
    }
    Json artifacts = Json::array({Json{{"kind", "file"}, {"ref", family}, {"label", label}}});
    auto kept = TaskComments::sanitizedArtifacts(&artifacts);
    ASSERT_TRUE(kept);
    EXPECT_EQ((*kept)[0]["label"].get<std::string>().size(), family.size() * 2000);
}

TEST_F(Comments, AppendingKeepsWhatIsAlreadyInTheList) {
    // Edits the file directly, because post cannot produce a bare string in the list. Appending
    // must carry over elements it does not understand.
    Json document = *onDisk();
    document["comments"]["t1"] = Json::array({Json{{"id", "old"}, {"text", "kept"}}, "stray"});
    writeText(file("local.json"), json::pretty(document));
    post("new");
    Json list = store.workspace("local")["comments"]["t1"];
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["text"], "kept");
    EXPECT_EQ(list[1], "stray");
}

class Objectives : public StoreFixture {};

TEST_F(Objectives, TitleIsCheckedThenStoredTrimmed) {
    EXPECT_STORE_ERROR(objectiveOps.append("local", Json{{"title", "  "}}, std::nullopt),
                       emptyTitle);
    EXPECT_STORE_ERROR(objectiveOps.append("local", Json::object(), std::nullopt), emptyTitle);
    EXPECT_STORE_ERROR(
        objectiveOps.append("local", Json{{"title", std::string(501, 'o')}}, std::nullopt),
        titleTooLong);

    // An empty channelId is treated as absent, and done is filled in as false.
    Json objective = objectiveOps.append(
        "local", Json{{"title", "  Ship it \n"}, {"channelId", ""}}, std::nullopt);
    EXPECT_EQ(objective, (Json{{"id", objective["id"]}, {"title", "Ship it"}, {"done", false}}));
    EXPECT_TRUE(isShortId(objective["id"]));

    advance(3);
    // Has the same title as the first objective, yet it becomes a second one.
    Json fromRun =
        objectiveOps.append("local", Json{{"title", "Ship it"}, {"channelId", "ops"}}, "run-4");
    EXPECT_EQ(fromRun["channelId"], "ops");
    EXPECT_EQ(fromRun["lastRunId"], "run-4");
    EXPECT_EQ(fromRun["lastRunAt"], startMillis + 3);
    // Not idempotent: every call appends.
    EXPECT_EQ(store.workspace("local")["objectives"], Json::array({objective, fromRun}));
}

TEST_F(Objectives, AppendingKeepsElementsThePageStored) {
    // A null is accepted inside the objectives list and must survive the append that follows.
    documentOps.putWorkspace("local",
                             Json{{"objectives", Json::array({Json{{"id", "a"}}, nullptr})}}, false,
                             std::nullopt);
    objectiveOps.append("local", Json{{"title", "New"}}, std::nullopt);
    Json objectives = store.workspace("local")["objectives"];
    ASSERT_EQ(objectives.size(), 3u);
    EXPECT_EQ(objectives[0]["id"], "a");
    EXPECT_TRUE(objectives[1].is_null());
}

}  // namespace
}  // namespace tovren::storetest

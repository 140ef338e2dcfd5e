// The document and file store: folder, file names, read with quarantine,
// schema rules, revision counting, whole-document replace and wipe.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <system_error>

#include "workspace/tests/StoreFixture.h"

namespace tovren::storetest {
namespace {

namespace fs = std::filesystem;

// Checks the store from both sides: some tests change a workspace through the operations and
// inspect the bytes in a temporary folder, others write the file directly and ask the store what
// it sees. The second kind shows that what the store keeps in memory must give way to the disk.
// The clock stands still until advance is called, so stamps and quarantine names can be computed.
// Refusals are checked by error case, often together with the file being unchanged. The last two
// tests build their own stores because they are about the constructor.
class DocumentStore : public StoreFixture {};

// Sorted because a directory iterator gives no particular order, while callers compare with fixed
// lists. Folders are listed as well as files.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(DocumentStore, ReadingAMissingWorkspaceGivesTheTemplateAndWritesNothing) {
    EXPECT_EQ(store.workspace("local"), WorkspaceDocument::emptyWorkspace());
    EXPECT_EQ(store.tasks("local"), Json::array());
    // Reading alone leaves no file behind; the template is only answered, not stored.
    EXPECT_TRUE(namesIn(folder.path()).empty());
}

TEST_F(DocumentStore, FirstWriteHasEveryTemplateKeyAndRevisionOne) {
    addTask();
    auto document = onDisk();
    ASSERT_TRUE(document);
    const Json empty = WorkspaceDocument::emptyWorkspace();
    // Only the presence of each key is checked here, since rev, updatedAt and tasks no longer have
    // their template values after a write.
    for (const auto& [key, value] : empty.items()) {
        EXPECT_TRUE(document->contains(key)) << key;
    }
    EXPECT_EQ((*document)["rev"], 1);
    EXPECT_EQ((*document)["schemaVersion"], 1);
    EXPECT_EQ((*document)["updatedAt"], startMillis);
    // Pins the size of the template: a key added to it or taken away must be matched here.
    EXPECT_EQ(WorkspaceDocument::emptyWorkspace().size(), 12u);
}

TEST_F(DocumentStore, StoredFileIsPrettyWithSortedKeys) {
    addTask();
    std::string text = readText(file("local.json"));
    // A line break followed by two blanks shows the indentation of a top-level key.
    EXPECT_NE(text.find("\n  \"backlog\""), std::string::npos);
    EXPECT_LT(text.find("\"backlog\""), text.find("\"tasks\""));
}

TEST_F(DocumentStore, EveryWriteRaisesTheRevisionCountedFromDisk) {
    addTask("a");
    addTask("b");
    EXPECT_EQ(revOnDisk(), 2);
    // Someone else moved the file on to revision 41: the count follows the disk.
    Json document = *onDisk();
    // Written past the store, which last saw revision 2. Counting from memory would give 3 for the
    // next write; counting from the file gives 41 + 1 = 42.
    document["rev"] = 41;
    writeText(file("local.json"), json::pretty(document));
    addTask("c");
    EXPECT_EQ(revOnDisk(), 42);
    // A stored revision that is not an integer restarts the count at 1.
    document = *onDisk();
    document["rev"] = "x";
    writeText(file("local.json"), json::pretty(document));
    addTask("d");
    EXPECT_EQ(revOnDisk(), 1);
}

TEST_F(DocumentStore, DamagedDocumentsAreMovedAsideAndReplacedByTheTemplate) {
    // The array and the bare string are valid JSON but not objects; the other four do not parse at
    // all. Both kinds count as damage.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"array", "[1, 2]"},
        {"not JSON", "tasks: none"},
        {"empty file", ""},
        {"cut off", "{\"tasks\": [{\"id\": \"a\""},
        {"bare string", "\"workspace\""},
        {"invalid UTF-8", "{\"title\": \"\xff\"}"},
    };
    for (const auto& [label, content] : cases) {
        SCOPED_TRACE(label);
        TempFolder scratch;
        LocalWorkspaceStore local(scratch.path(), clock);
        writeText(scratch.path() / "w.json", content);
        EXPECT_EQ(local.workspace("w"), WorkspaceDocument::emptyWorkspace());
        // The copy is named after the moment of the read in milliseconds. The local store shares
        // the fixture's clock, which makes the name predictable.
        fs::path moved = scratch.path() / ("w.quarantine-" + std::to_string(now()) + ".json");
        ASSERT_TRUE(fs::exists(moved));
        EXPECT_EQ(readText(moved), content);
        EXPECT_FALSE(fs::exists(scratch.path() / "w.json"));
        TaskOperations(local).create("w", Json{{"id", "a"}, {"title", "A"}});
        // The new document starts from the template, so its first write is revision 1 whatever the
        // damaged copy contained.
        EXPECT_EQ(json::parse(readText(scratch.path() / "w.json"))->at("rev"), 1);
        advance(1);
    }
}

// A failed read says nothing about the content, so it is kept apart from damage: it is reported as
// a system error, and the entry is neither moved aside nor replaced.
TEST_F(DocumentStore, ADocumentThatCannotBeReadFailsTheCallAndStaysInPlace) {
    struct Case {
        const char* label;
        std::function<void(const fs::path&)> place;
    };
    const Case cases[] = {
        // Opens, but reading fails.
        {"a folder in its place", [](const fs::path& f) { fs::create_directory(f); }},
        // Cannot even be opened.
        {"a link to itself", [](const fs::path& f) { fs::create_symlink(f.filename(), f); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempFolder scratch;
        LocalWorkspaceStore local(scratch.path(), clock);
        const fs::path document = scratch.path() / "w.json";
        c.place(document);
        EXPECT_THROW(local.workspace("w"), std::system_error);
        // The write has to fail as well. If it went on from the template, it would replace a
        // document nobody has read.
        EXPECT_THROW(TaskOperations(local).create("w", Json{{"id", "a"}, {"title", "A"}}),
                     std::system_error);
        // symlink_status looks at the link itself. A plain exists(document) would follow the link
        // to itself and throw.
        EXPECT_TRUE(fs::exists(fs::symlink_status(document)));
        for (const auto& entry : fs::directory_iterator(scratch.path())) {
            EXPECT_EQ(entry.path().filename(), "w.json") << "nothing moved aside or written";
        }
    }
}

// The old and new titles have four bytes each, so the file size cannot give the change away. The
// two cases leave different traces: a rename brings in another file, while writing in place keeps
// the same one.
TEST_F(DocumentStore, ASameSizeChangeByAnotherWriterIsSeenAfterOurWrite) {
    struct Case {
        const char* label;
        std::function<void(const fs::path&, const std::string&)> replace;
    };
    const Case cases[] = {
        {"renamed over it",
         [](const fs::path& f, const std::string& text) {
             // The += operator adds to the name without a separator, giving local.json.other in
             // the same folder, so the rename below replaces the document in one step.
             writeText(fs::path(f) += ".other", text);
             fs::rename(fs::path(f) += ".other", f);
         }},
        {"written in place",
         [](const fs::path& f, const std::string& text) {
             // Moves the modification time one second on, so that it differs even when both writes
             // fall within one tick of the file clock.
             const auto before = fs::last_write_time(f);
             writeText(f, text);
             fs::last_write_time(f, before + std::chrono::seconds(1));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Starts each case without a file, so t1 is created anew with the title "Aaaa".
        store.wipe();
        addTask("t1", Json{{"title", "Aaaa"}});
        std::string text = readText(file("local.json"));
        const std::size_t at = text.find("Aaaa");
        ASSERT_NE(at, std::string::npos);
        text.replace(at, 4, "Bbbb");
        c.replace(file("local.json"), text);
        EXPECT_EQ(taskOps.task("local", "t1")["title"], "Bbbb");
        // Changes only the notes. Had the store built this write on the copy it kept from its own
        // last one, the title in the file would be "Aaaa" again.
        taskOps.update("local", "t1", Json{{"notes", "n"}});
        EXPECT_EQ(onDisk()->at("tasks").at(0).at("title"), "Bbbb");
    }
}

TEST_F(DocumentStore, TwoQuarantinesInOneMillisecondKeepBothCopies) {
    writeText(file("local.json"), "first damage");
    store.workspace("local");
    writeText(file("local.json"), "second damage");
    store.workspace("local");
    // The clock has not moved, so both copies ask for the same name. The second takes the next
    // millisecond, now() + 1, instead of overwriting the first.
    EXPECT_EQ(readText(file("local.quarantine-" + std::to_string(now()) + ".json")),
              "first damage");
    EXPECT_EQ(readText(file("local.quarantine-" + std::to_string(now() + 1) + ".json")),
              "second damage");
}

TEST_F(DocumentStore, StoredSchemaVersionsOtherThanOneAreRefusedAndLeftInPlace) {
    struct Case {
        const char* label;
        Json value;
        const char* refusal;
    };
    // A whole number above one is too new, and anything else that is not one is unknown. So 1.5 is
    // unknown although it is greater than one, and 1e300 is too new although it fits in no 64-bit
    // integer. Text and booleans are not converted to numbers.
    const std::vector<Case> cases = {
        {"two", 2, "workspace schema too new"},
        {"huge", 1e300, "workspace schema too new"},
        {"fraction", 1.5, "workspace schema unknown"},
        {"text one", "1", "workspace schema unknown"},
        {"true", true, "workspace schema unknown"},
        {"null", nullptr, "workspace schema unknown"},
        {"zero", 0, "workspace schema unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Json stored = WorkspaceDocument::emptyWorkspace();
        stored["schemaVersion"] = c.value;
        stored["rev"] = 7;
        const std::string text = json::pretty(stored);
        writeText(file("local.json"), text);
        // Even reading is refused, and unlike damage the file is not moved aside: it may be a good
        // document of a later version.
        auto error = storeError([&] { store.workspace("local"); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), LocalStoreError::Case::schemaUnsupported);
        // The error carries the stored value itself, and schemaRefusal derives the message from
        // that value alone.
        EXPECT_EQ(error->value(), c.value);
        EXPECT_EQ(WorkspaceDocument::schemaRefusal(error->value()), c.refusal);
        // Every operation fails the same way and the file stays as it is.
        EXPECT_STORE_ERROR(addTask(), schemaUnsupported);
        EXPECT_STORE_ERROR(store.tasks("local"), schemaUnsupported);
        EXPECT_EQ(readText(file("local.json")), text);
    }
}

TEST_F(DocumentStore, MissingOrIntegralOneSchemaVersionReadsAsOne) {
    // A version of 1.0 is accepted as one. The library compares 1 and 1.0 as equal, so the check
    // below does not tell which of the two is answered.
    for (const Json& value : {Json(1), Json(1.0)}) {
        Json stored{{"tasks", Json::array()}, {"schemaVersion", value}};
        writeText(file("local.json"), json::pretty(stored));
        EXPECT_EQ(store.workspace("local")["schemaVersion"], 1);
    }
    // Neither a version nor most template keys are present. Reading fills in the missing ones,
    // such as prefs, and leaves a key it does not know, such as custom, untouched.
    writeText(file("local.json"), "{\"tasks\": [], \"custom\": {\"kept\": true}}");
    Json document = store.workspace("local");
    EXPECT_EQ(document["schemaVersion"], 1);
    EXPECT_EQ(document["custom"], (Json{{"kept", true}}));
    EXPECT_EQ(document["prefs"], Json::object());
}

TEST_F(DocumentStore, WholeDocumentBodyChecksRefuseBadShapes) {
    // Each body breaks a single rule, so a failing label points to that rule. The highest revision
    // allowed is 2^53 - 1, up to which a double holds every whole number exactly. A key that is
    // present with null is refused, although leaving it out is fine.
    const std::vector<std::pair<const char*, Json>> refused = {
        {"not an object", Json::array()},
        {"rev fraction", Json{{"rev", 1.5}}},
        {"rev negative", Json{{"rev", -1}}},
        {"rev boolean", Json{{"rev", true}}},
        {"rev text", Json{{"rev", "1"}}},
        {"rev beyond 2^53-1", Json{{"rev", 9007199254740992LL}}},
        {"schemaVersion zero", Json{{"schemaVersion", 0}}},
        {"schemaVersion text", Json{{"schemaVersion", "1"}}},
        {"task without string id", Json{{"tasks", Json::array({Json{{"id", 1}}})}}},
        {"task not an object", Json{{"tasks", Json::array({"t1"})}}},
        {"backlog without id", Json{{"backlog", Json::array({Json::object()})}}},
        {"objectives object", Json{{"objectives", Json::object()}}},
        {"focusBlocks text", Json{{"focusBlocks", "x"}}},
        {"prefs array", Json{{"prefs", Json::array()}}},
        {"comments array", Json{{"comments", Json::array()}}},
        {"completed null", Json{{"completed", nullptr}}},
    };
    for (const auto& [label, body] : refused) {
        SCOPED_TRACE(label);
        EXPECT_STORE_ERROR(WorkspaceDocument::checkedWorkspaceBody(body), invalidWorkspaceBody);
    }

    auto checked =
        WorkspaceDocument::checkedWorkspaceBody(Json{{"rev", 9007199254740991LL},
                                                     {"schemaVersion", 3},
                                                     {"tasks", Json::array({Json{{"id", "a"}}})}});
    // The revision is taken out of the body and returned as an expectation, so a caller cannot set
    // the stored revision this way.
    EXPECT_EQ(checked.expectRev, 9007199254740991LL);
    EXPECT_FALSE(checked.body.get().contains("rev"));
    // A version above one passes this check. It is putWorkspace that refuses it, with
    // schemaUnsupported instead of invalidWorkspaceBody.
    EXPECT_EQ(checked.body.get()["schemaVersion"], 3);
    // Whole numbers written as floats are accepted and converted; without a rev there is no
    // expectation at all.
    EXPECT_EQ(WorkspaceDocument::checkedWorkspaceBody(Json{{"rev", 3.0}}).expectRev, 3);
    EXPECT_FALSE(WorkspaceDocument::checkedWorkspaceBody(Json::object()).expectRev);
}

TEST_F(DocumentStore, ReplaceChecksTheExpectedRevision) {
    addTask();  // rev 1
    // The last argument is the revision the caller believes is stored. It matches here, so the
    // write goes through and raises it to 2.
    Json written = documentOps.putWorkspace("local", Json{{"tasks", Json::array()}}, false, 1);
    EXPECT_EQ(written["rev"], 2);

    auto conflict =
        storeError([&] { documentOps.putWorkspace("local", Json::object(), false, 1); });
    ASSERT_TRUE(conflict);
    EXPECT_EQ(conflict->errorCase(), LocalStoreError::Case::revisionConflict);
    // The error reports the revision found in the file, 2, not the outdated 1 that was expected.
    EXPECT_EQ(conflict->number(), 2);
    EXPECT_EQ(revOnDisk(), 2);

    // Without an expected revision the comparison is skipped and the write goes ahead.
    EXPECT_EQ(documentOps.putWorkspace("local", Json::object(), false, std::nullopt)["rev"], 3);
    // Expecting revision 0 of a workspace that does not exist yet succeeds.
    EXPECT_EQ(documentOps.putWorkspace("fresh", Json::object(), false, 0)["rev"], 1);
}

TEST_F(DocumentStore, ReplaceWithANewerSchemaInTheBodyIsRefused) {
    auto error = storeError([&] {
        documentOps.putWorkspace("local", Json{{"schemaVersion", 2}}, false, std::nullopt);
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), LocalStoreError::Case::schemaUnsupported);
    EXPECT_EQ(error->value(), 2);
    // The refusal comes before any write, so the workspace is not even created.
    EXPECT_FALSE(fs::exists(file("local.json")));
}

TEST_F(DocumentStore, ReplaceResetsOmittedKeysButKeepsTheStoredMailState) {
    addTask();
    commentOps.append("local", "t1", "hello", std::nullopt, std::nullopt, std::nullopt, nullptr,
                      std::nullopt);
    mailOps.cancel("local", "op-cancelled");
    // Leaves out comments, which resets them, and sends a mailTaskState of its own, which must be
    // ignored in favour of the stored one.
    Json body{{"tasks", store.tasks("local")},
              {"mailTaskState", Json{{"tombstones", Json{{"mail-z", "2020-01-01T00:00:00Z"}}}}}};
    Json written = documentOps.putWorkspace("local", body, false, std::nullopt);
    EXPECT_EQ(written["comments"], Json::object());
    // The cancelled operation was recorded in the store and absent from the body; mail-z was only
    // in the body. Keeping the first without the second shows that the two states are not merged.
    EXPECT_TRUE(written["mailTaskState"]["cancelledOps"].contains("op-cancelled"));
    EXPECT_FALSE(written["mailTaskState"]["tombstones"].contains("mail-z"));
}

TEST_F(DocumentStore, ReplaceTombstonesDroppedMailTasksAndKeepsTheirOrigin) {
    Json origin{{"kind", "mail"}, {"mailRef", Json{{"identity", "m1"}}}};
    mailOps.apply("local", "mail-m1",
                  Json{{"id", "mail-m1"},
                       {"title", "From mail"},
                       {"opId", "op-00001"},
                       {"seq", 1},
                       {"origin", origin}},
                  true);
    mailOps.apply("local", "mail-m2",
                  Json{{"id", "mail-m2"},
                       {"title", "Other"},
                       {"opId", "op-00002"},
                       {"seq", 1},
                       {"origin", Json{{"kind", "mail"}, {"mailRef", Json{{"identity", "m2"}}}}}},
                  true);
    // Both tasks are copied before the replace: m2 to be sent back altered, m1 to be sent again
    // after its deletion.
    Json m1 = taskOps.task("local", "mail-m1");
    Json m2 = taskOps.task("local", "mail-m2");

    // The page sends m2 with a changed origin and leaves m1 out.
    m2["origin"] = Json{{"kind", "page"}};
    Json written =
        documentOps.putWorkspace("local", Json{{"tasks", Json::array({m2})}}, false, std::nullopt);
    // Leaving a mail task out of the list counts as deleting it. The tombstone holds the time as
    // UTC text; the clock has not moved, so this is 1700000000 seconds after the epoch.
    EXPECT_EQ(written["mailTaskState"]["tombstones"]["mail-m1"], "2023-11-14T22:13:20Z");
    ASSERT_EQ(written["tasks"].size(), 1u);
    // The stored origin wins over the "page" origin the body sent.
    EXPECT_EQ(written["tasks"][0]["origin"]["kind"], "mail");
    EXPECT_TRUE(mailOps.isTombstone("local", "mail-m1"));

    // Sending the deleted task again does not bring it back.
    written = documentOps.putWorkspace("local", Json{{"tasks", Json::array({m1, m2})}}, false,
                                       std::nullopt);
    // The tombstoned task is dropped from the body without an error, and the rest of the replace
    // still goes through.
    ASSERT_EQ(written["tasks"].size(), 1u);
    EXPECT_EQ(written["tasks"][0]["id"], "mail-m2");
}

TEST_F(DocumentStore, AgentPreferencesChangeOnlyWithPermission) {
    documentOps.setAgentConnections("local", Json{{"mail", true}});
    // One ordinary preference, one changed agent preference and one new one, to show that the
    // "agent." prefix decides what is protected.
    Json body{
        {"prefs",
         Json{{"theme", "dark"}, {"agent.connections", Json{{"mail", false}}}, {"agent.new", 1}}}};
    Json written = documentOps.putWorkspace("local", body, false, std::nullopt);
    // Without permission, which is the third argument, theme is taken from the body,
    // agent.connections keeps its stored value and agent.new is not added.
    EXPECT_EQ(written["prefs"],
              (Json{{"theme", "dark"}, {"agent.connections", Json{{"mail", true}}}}));

    // Clearing them without permission keeps them too.
    written =
        documentOps.putWorkspace("local", Json{{"prefs", Json::object()}}, false, std::nullopt);
    // The ordinary preference is gone because the body left it out; the agent one stays although
    // it was left out too.
    EXPECT_EQ(written["prefs"], (Json{{"agent.connections", Json{{"mail", true}}}}));

    // The same body with permission replaces the preferences whole, so mail becomes false and
    // agent.new appears.
    written = documentOps.putWorkspace("local", body, true, std::nullopt);
    EXPECT_EQ(written["prefs"], body["prefs"]);
}

TEST_F(DocumentStore, FileNamesOfWorkspaceIds) {
    // ASCII letters, digits, "-" and "_" stay, and every other code point becomes one "_". The two
    // bytes of an accented letter therefore give one, and an emoji with a skin tone gives two. An
    // empty id means local. A name that would be "recaps", in either case shown or with
    // underscores after it, gets one more "_", so "recaps" and "recaps_" stay apart from each
    // other too.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"local", "local.json"},
        {"a/b", "a_b.json"},
        {"a b", "a_b.json"},
        {"", "local.json"},
        {"../up", "___up.json"},
        {"Ab-9_z", "Ab-9_z.json"},
        {"caf\xc3\xa9", "caf_.json"},
        {"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", "__.json"},
        {"x.quarantine-1", "x_quarantine-1.json"},
        // The recap map's name is never reached by a workspace.
        {"recaps", "recaps_.json"},
        {"Recaps", "Recaps_.json"},
        {"recaps_", "recaps__.json"},
        {"recaps.", "recaps__.json"},
        {"recaps-1", "recaps-1.json"},
        {"myrecaps", "myrecaps.json"},
    };
    for (const auto& [id, name] : cases) {
        EXPECT_EQ(WorkspaceDocument::workspaceFileName(id), name) << id;
    }
}

TEST_F(DocumentStore, IdsThatShareAFileShareTheDocument) {
    taskOps.create("a/b", Json{{"id", "x"}, {"title", "X"}});
    // Both ids map to a_b.json, so a task created under one is found under the other: different
    // ids do not guarantee different workspaces.
    EXPECT_EQ(taskOps.task("a b", "x")["title"], "X");
    EXPECT_TRUE(fs::exists(file("a_b.json")));
}

TEST_F(DocumentStore, WipeDeletesStoreFilesOnly) {
    addTask();
    // Together with local.json and the recaps file this makes three files for the store to delete.
    writeText(file("local.quarantine-17.json"), "old");
    recapOps.create("local", Json{{"title", "Day"}, {"body", "Done"}});
    writeText(file("notes.txt"), "keep");
    // Ends in .json but is no name the store would give: a dot in a workspace id becomes an
    // underscore.
    writeText(file("a.b.json"), "keep");
    writeText(file(".tovren-qa-profile"), "keep");
    fs::create_directory(file("packs"));

    Json results = store.wipe();
    Json ok{{"item", "workspace"}, {"ok", true}};
    // One result for each deleted file. They all carry the same item name, so the answer does not
    // tell which file is meant.
    EXPECT_EQ(results, Json::array({ok, ok, ok}));
    EXPECT_EQ(namesIn(folder.path()),
              (std::vector<std::string>{".tovren-qa-profile", "a.b.json", "notes.txt", "packs"}));
    // The store forgets what it had read: the workspace is empty again.
    EXPECT_EQ(store.tasks("local"), Json::array());
}

TEST_F(DocumentStore, WipeOfAMissingOrEmptyFolderAnswersOneSuccess) {
    Json ok = Json::array({Json{{"item", "workspace"}, {"ok", true}}});
    // With nothing to delete the answer is still one success, not an empty list, and a missing
    // folder is no error.
    EXPECT_EQ(store.wipe(), ok);
    fs::remove_all(folder.path());
    EXPECT_EQ(store.wipe(), ok);
}

TEST_F(DocumentStore, AChangeOnDiskIsAlwaysSeen) {
    addTask("t1", Json{{"notes", "aaaa"}});
    EXPECT_EQ(taskOps.task("local", "t1")["notes"], "aaaa");
    // Same length, same revision, different bytes.
    std::string text = readText(file("local.json"));
    text.replace(text.find("aaaa"), 4, "bbbb");
    writeText(file("local.json"), text);
    EXPECT_EQ(taskOps.task("local", "t1")["notes"], "bbbb");
    // Touches another member of the same task, so the edited note survives only if the write
    // starts from the file and not from what was read earlier.
    taskOps.update("local", "t1", Json{{"plannedMin", 45}});
    EXPECT_EQ(onDisk()->at("tasks")[0]["notes"], "bbbb");
    // The edit by hand left the revision at 1, so the update makes it 2.
    EXPECT_EQ(revOnDisk(), 2);
}

TEST_F(DocumentStore, AChangeAnywhereInALargeDocumentIsSeen) {
    // Large enough that the file is read in many pieces.
    for (int n = 0; n < 40; ++n) {
        addTask("t" + std::to_string(n), Json{{"notes", std::string(4000, 'a')}});
    }
    const std::string original = readText(file("local.json"));
    // The notes alone are 40 * 4000 = 160000 bytes.
    ASSERT_GT(original.size(), 150'000u);
    struct Case {
        const char* label;
        std::string taskId;
        std::string text;  // the file's new content
    };
    const auto replacedIn = [&](const std::string& taskId) {
        // Same length, one note changed.
        std::string text = original;
        // Depends on the pretty form of the file, with one blank after the colon. The search for
        // the note starts at this position; from the start of the text it would find the first
        // task's note whichever task was asked for.
        const std::size_t id = text.find("\"id\": \"" + taskId + "\"");
        const std::size_t notes =
            text.find(std::string(4000, 'a'), id);  // "notes" sorts after "id"
        text.replace(notes, 4, "bbbb");
        return text;
    };
    // The start, the middle and the end of the file, because a check that looked at only part of
    // it would miss at least one of these.
    const Case cases[] = {
        {"first task, same size", "t0", replacedIn("t0")},
        {"last task, same size", "t39", replacedIn("t39")},
        {"middle task, same size", "t20", replacedIn("t20")},
    };
    for (const Case& c : cases) {
        writeText(file("local.json"), original);
        // This read makes the store take in the original, so the next write to the file is a
        // change to something it already holds.
        EXPECT_EQ(taskOps.task("local", c.taskId)["notes"], std::string(4000, 'a')) << c.label;
        writeText(file("local.json"), c.text);
        EXPECT_EQ(taskOps.task("local", c.taskId)["notes"].get<std::string>().substr(0, 4), "bbbb")
            << c.label;
        const std::int64_t rev = revOnDisk();
        // Both the small update and the large edit must be in the file afterwards, with no task
        // lost and the revision raised by one.
        taskOps.update("local", c.taskId, Json{{"plannedMin", 45}});
        EXPECT_EQ(onDisk()->at("tasks").size(), 40u) << c.label;
        EXPECT_EQ(taskOps.task("local", c.taskId)["notes"].get<std::string>().substr(0, 4), "bbbb")
            << c.label;
        EXPECT_EQ(revOnDisk(), rev + 1) << c.label;
    }
    // A file cut short or grown at its end.
    writeText(file("local.json"), original.substr(0, original.size() - 10));
    // Without its last ten characters the text no longer parses, so it counts as damage and the
    // empty template is answered. A line break at the end is allowed in JSON, and all 40 tasks are
    // read.
    EXPECT_EQ(store.tasks("local"), Json::array());
    writeText(file("local.json"), original + "\n");
    EXPECT_EQ(store.tasks("local").size(), 40u);
}

TEST_F(DocumentStore, EveryWriteReplacesTheFileAtomically) {
    struct stat before {};
    struct stat after {};
    addTask("a");
    ASSERT_EQ(::stat(file("local.json").c_str(), &before), 0);
    addTask("b");
    ASSERT_EQ(::stat(file("local.json").c_str(), &after), 0);
    // A rename of a new file over the old one gives a new inode; writing in
    // place would keep it.
    EXPECT_NE(before.st_ino, after.st_ino);

    // The recap map has a file of its own, and its writes must follow the same rule.
    recapOps.create("local", Json{{"title", "t"}, {"body", "b"}});
    ASSERT_EQ(::stat(file("recaps.json").c_str(), &before), 0);
    recapOps.create("local", Json{{"title", "t"}, {"body", "b"}});
    ASSERT_EQ(::stat(file("recaps.json").c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino);

    // Neither kind of write leaves a temporary file behind.
    EXPECT_EQ(namesIn(folder.path()), (std::vector<std::string>{"local.json", "recaps.json"}));
}

TEST_F(DocumentStore, AValueTheWriterRefusesFailsAsInvalidWorkspaceAndWritesNothing) {
    addTask();
    const std::string before = readText(file("local.json"));
    // A JSON value can hold the invalid byte in memory; the library refuses it only when the text
    // is produced. The failure thus comes late in the write, and must still reach the caller as a
    // store error with the old file in place.
    EXPECT_STORE_ERROR(taskOps.update("local", "t1", Json{{"notes", "bad \xff byte"}}),
                       invalidWorkspace);
    EXPECT_EQ(readText(file("local.json")), before);
    EXPECT_EQ(taskOps.task("local", "t1")["title"], "Task t1");
}

// After every kind of change the file holds exactly the pretty text of the
// document the store answers, also for changes that only a byte-exact writer
// tells apart: 1 becoming 1.0, a member changed inside a kept task, a task
// list put back in another order.
TEST_F(DocumentStore, EveryWriteHoldsExactlyThePrettyTextOfTheDocument) {
    // Both upserts use the same id and ledger key and differ only in lastRunId, so the second one
    // finds the task the first created.
    const auto ledger = [](const char* run) {
        return Json{{"id", "agent-1"},
                    {"title", "Agent run"},
                    {"agentSession", {{"ledgerKey", "ledger-1"}}},
                    {"lastRunId", run}};
    };
    struct Step {
        const char* what;
        std::function<void()> change;
    };
    // All steps run in this order on one store, and later ones rely on tasks that earlier ones
    // left behind. A step moved or removed can change what the following ones test.
    const std::vector<Step> steps = {
        {"create",
         [&] {
             addTask("a", {{"title", "Read https://example.com/a"}});
         }},
        {"create with nesting",
         [&] {
             addTask("b", {{"subtasks",
                            Json::parse(R"([{"id":"s1","title":"\u00e9t\u00e9","done":false}])")}});
         }},
        {"create a third",
         [&] {
             addTask("c", {{"plannedMin", 1}});
         }},
        {"integer to float",
         [&] {
             // The library treats 1 and 1.0 as equal but prints them differently. A writer that
             // skipped values comparing equal would leave the old text in the file.
             taskOps.update("local", "c", {{"plannedMin", 1.0}});
         }},
        {"float back to integer",
         [&] {
             taskOps.update("local", "c", {{"plannedMin", 1}});
         }},
        {"zero to negative zero",
         [&] {
             taskOps.update("local", "a", {{"estimate", 0.0}});
         }},
        {"negative zero",
         [&] {
             // Also equal to the stored value, 0.0, and told apart only by the sign in the text.
             taskOps.update("local", "a", {{"estimate", -0.0}});
         }},
        {"patch the middle task",
         [&] {
             taskOps.update("local", "b", {{"title", "Renamed"}});
         }},
        {"upsert creates", [&] { taskOps.upsertByLedgerKey("local", ledger("r1")); }},
        {"upsert changes in place", [&] { taskOps.upsertByLedgerKey("local", ledger("r2")); }},
        {"delete the first", [&] { taskOps.remove("local", "a"); }},
        {"recreate at the end", [&] { addTask("a"); }},
        {"reorder",
         [&] {
             Json body = store.workspace("local");
             // The expected revision is a separate argument and is not given here, so the one read
             // along with the document is taken out.
             body.erase("rev");
             Json& tasks = body["tasks"];
             std::reverse(tasks.begin(), tasks.end());
             documentOps.putWorkspace("local", body, true, std::nullopt);
         }},
        {"a change outside the tasks",
         [&] {
             documentOps.setAgentConnections("local", {{"mail", true}});
         }},
        // The store keeps each task's text from its last write and writes
        // again only the tasks an operation names as changed: every kind of
        // change to a task must show in the file.
        {"a comment from a run stamps its task",
         [&] {
             // The comment is stored outside the task, but its run id is stamped on task b. The
             // operation therefore has to name b as changed, or the old text of b would be
             // written.
             commentOps.append("local", "b", "Done", std::string("run-1"), std::nullopt,
                               std::nullopt, nullptr, std::nullopt);
         }},
        {"a comment without a run",
         [&] {
             commentOps.append("local", "b", "Noted", std::nullopt, std::nullopt, std::nullopt,
                               nullptr, std::nullopt);
         }},
        {"an objective",
         [&] {
             objectiveOps.append("local", {{"title", "Ship"}}, std::nullopt);
         }},
        {"a mail task created",
         [&] {
             mailOps.apply("local", "mail-m1",
                           {{"id", "mail-m1"},
                            {"title", "Reply"},
                            {"opId", "op-create-1"},
                            {"seq", 1},
                            {"origin", {{"kind", "mail"}, {"mailRef", {{"identity", "m1"}}}}}},
                           true);
         }},
        {"a mail task changed in place",
         [&] {
             mailOps.apply("local", "mail-m1",
                           {{"opId", "op-change-1"}, {"seq", 2}, {"title", "Reply today"}}, false);
         }},
        {"a mail operation cancelled", [&] { mailOps.cancel("local", "op-cancel-1"); }},
        {"a recurring task",
         [&] {
             addTask("r", {{"dayISO", "2024-03-04"}, {"recurrence", "daily"}});
         }},
        {"completing it adds the next occurrence",
         [&] {
             // One write that changes r and also adds a new task.
             taskOps.update("local", "r", {{"done", true}});
         }},
        {"a launch plan",
         [&] {
             launchOps.save("local", "b",
                            {{"plan", {{"runId", "run-123"}, {"engine", "claude"}, {"cwd", "/w"}}},
                             {"expectRunId", nullptr},
                             {"answeredAskedAt", nullptr}});
         }},
        {"a mirrored thread",
         [&] {
             threadOps.mirror("local", "b",
                              {{"sessionId", "s1"},
                               {"engine", "claude"},
                               {"state", "working"},
                               {"kind", "run"},
                               {"lastAt", 100}});
         }},
        {"an open reservation",
         [&] {
             openOps.reserve("local", "c",
                             {{"openId", "open-1"}, {"app", "codex"}, {"dir", "/work/app"}});
         }},
        {"a create over a stored id in the middle",
         [&] {
             addTask("b", {{"title", "Again"}});
         }},
        {"two tasks share an id",
         [&] {
             Json body = store.workspace("local");
             body.erase("rev");
             Json& tasks = body["tasks"];
             // Inserted at positions 1 and 3, the two tasks end up with another one between them.
             // Texts looked up by id alone would give both the same title.
             tasks.insert(tasks.begin() + 1, Json{{"id", "dup"}, {"title", "First"}});
             tasks.insert(tasks.begin() + 3, Json{{"id", "dup"}, {"title", "Second"}});
             documentOps.putWorkspace("local", body, true, std::nullopt);
         }},
        {"a create over the shared id", [&] { addTask("dup"); }},
        {"they share it again",
         [&] {
             Json body = store.workspace("local");
             body.erase("rev");
             // Puts the shared id at the front this time, so the delete that follows meets it
             // there and further on in the list.
             body["tasks"].insert(body["tasks"].begin(), Json{{"id", "dup"}, {"title", "Third"}});
             documentOps.putWorkspace("local", body, true, std::nullopt);
         }},
        {"a delete of the shared id", [&] { taskOps.remove("local", "dup"); }},
        // Changes this store did not make: its kept texts must not be used.
        {"another writer changes a task in the file",
         [&] {
             Json task = taskOps.task("local", "a");
             task["title"] = "Changed behind the store's back";
             storeTaskRaw(task);
         }},
        {"a change after that",
         [&] {
             // Changes only c. If the store still used its kept text for a, this write would undo
             // the title that was just changed in the file.
             taskOps.update("local", "c", {{"plannedMin", 5}});
         }},
        {"another store changes a task",
         [&] {
             // A second store on the same folder has its own memory, so the first can learn of
             // this write only from the file.
             LocalWorkspaceStore other(folder.path(), clock);
             TaskOperations(other).update("local", "a", {{"title", "From the other store"}});
         }},
        {"a change after that too",
         [&] {
             taskOps.update("local", "c", {{"plannedMin", 10}});
         }},
        {"delete every task",
         [&] {
             // Removes four tasks one by one, then clears whatever the earlier steps left with an
             // empty list.
             for (const char* id : {"a", "b", "c", "agent-1"}) taskOps.remove("local", id);
             Json body = store.workspace("local");
             body.erase("rev");
             body["tasks"] = Json::array();
             documentOps.putWorkspace("local", body, true, std::nullopt);
         }},
        {"create after emptying", [&] { addTask("d"); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        const std::string text = readText(file("local.json"));
        // The file is read before the store is asked, so the text is exactly what the step wrote.
        EXPECT_EQ(text, json::pretty(store.workspace("local"))) << step.what;
        // A fresh store reads the same document back from those bytes.
        LocalWorkspaceStore fresh(folder.path(), clock);
        // This store has kept nothing from earlier writes, so its answer rests on the bytes alone.
        EXPECT_EQ(json::pretty(fresh.workspace("local")), text) << step.what;
    }
    // Only d, created by the last step, is left.
    EXPECT_EQ((*onDisk())["tasks"].size(), 1u);
}

TEST(WorkspaceFolder, AGivenRootIsUsedAsItIs) {
    TempFolder scratch;
    // Missing parent folders are created too, and nothing is appended to the path that was given.
    LocalWorkspaceStore given(scratch.path() / "given" / "deep");
    EXPECT_EQ(given.root(), scratch.path() / "given" / "deep");
    EXPECT_TRUE(fs::is_directory(scratch.path() / "given" / "deep"));
}

TEST(WorkspaceFolder, AFolderThatCannotBeCreatedFailsTheConstructor) {
    TempFolder scratch;
    writeText(scratch.path() / "file", "x");
    // The parent is an ordinary file, so no folder can be made below it. The error comes from the
    // constructor, not from the first read or write.
    EXPECT_THROW(LocalWorkspaceStore(scratch.path() / "file" / "sub"),
                 std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace tovren::storetest

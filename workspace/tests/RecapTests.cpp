// Recaps in "recaps.json", and the workspace id that must never reach it.
#include "workspace/tests/StoreFixture.h"

#include <nlohmann/json.hpp>

namespace tovren::storetest {
namespace {

namespace fs = std::filesystem;

// The fixture hides the class tovren::Recaps inside this namespace, so the tests reach the
// operations through the inherited recapOps. The folder starts empty, and recaps.json exists only
// once a create has succeeded or a test has written it.
class Recaps : public StoreFixture {};

TEST_F(Recaps, CreateNeedsTextTitleAndBody) {
    // Covers a missing body, a title that is a number, a missing title and a null body. Empty
    // strings are still text and pass below.
    for (const Json& body : {Json{{"title", "t"}}, Json{{"title", 1}, {"body", "b"}},
                             Json{{"body", "b"}}, Json{{"title", "t"}, {"body", nullptr}}}) {
        EXPECT_STORE_ERROR(recapOps.create("w", body), invalidRecap);
    }
    EXPECT_FALSE(fs::exists(file("recaps.json")));
    EXPECT_NO_THROW(recapOps.create("w", Json{{"title", ""}, {"body", ""}}));
}

// id, userId and createdAt from the body are overwritten, while a member the store does not set,
// such as "mood", is kept.
TEST_F(Recaps, TheStoreSetsIdOwnerKindAndTime) {
    Json recap = recapOps.create("w", Json{{"title", "Week"},
                                           {"body", "Good"},
                                           {"kind", "week"},
                                           {"id", "mine"},
                                           {"userId", "someone"},
                                           {"createdAt", 1},
                                           {"mood", 4}});
    EXPECT_NE(recap["id"], "mine");
    EXPECT_EQ(recap["id"].get<std::string>().size(), 12u);
    EXPECT_EQ(recap["userId"], "w");
    EXPECT_EQ(recap["kind"], "week");
    EXPECT_EQ(recap["createdAt"], startMillis);
    EXPECT_EQ(recap["mood"], 4);
    EXPECT_EQ(recapOps.recap(recap["id"]), recap);

    // The kind is matched exactly, including case; an unknown or non-text value falls back to
    // "day" instead of being refused.
    for (const Json& kind : {Json("Week"), Json("month"), Json(7)}) {
        EXPECT_EQ(recapOps.create("w", Json{{"title", "t"}, {"body", "b"}, {"kind", kind}})["kind"],
                  "day");
    }
    EXPECT_EQ(recapOps.create("w", Json{{"title", "t"}, {"body", "b"}})["kind"], "day");
    // One recap from the first create, three from the loop and one without a kind make five.
    EXPECT_EQ(json::parse(readText(file("recaps.json")))->size(), 5u);
}

TEST_F(Recaps, OnlyTheOwnerDeletesButAnyoneReads) {
    EXPECT_STORE_ERROR(recapOps.recap("nothing"), recapNotFound);
    Json recap = recapOps.create("w", Json{{"title", "t"}, {"body", "b"}});
    const std::string id = recap["id"];
    // Another workspace gets the same answer as for an id that does not exist, and the recap stays
    // readable.
    EXPECT_STORE_ERROR(recapOps.remove("other", id), recapNotFound);
    EXPECT_EQ(recapOps.recap(id), recap);
    EXPECT_STORE_ERROR(recapOps.remove("w", "missing"), recapNotFound);
    recapOps.remove("w", id);
    EXPECT_STORE_ERROR(recapOps.recap(id), recapNotFound);
}

// Text that does not parse is neither replaced nor set aside, so a create cannot overwrite what
// might still be recovered by hand.
TEST_F(Recaps, ADamagedFileFailsEveryOperationAndStaysInPlace) {
    writeText(file("recaps.json"), "{broken");
    EXPECT_ANY_THROW(recapOps.recap("x"));
    EXPECT_ANY_THROW(recapOps.create("w", Json{{"title", "t"}, {"body", "b"}}));
    EXPECT_EQ(readText(file("recaps.json")), "{broken");
}

// Unlike broken text, a parseable array reads as holding no recaps, and the first create moves it
// away before writing a new map.
TEST_F(Recaps, JsonThatIsNotAMapIsSetAsideBeforeTheFirstCreate) {
    writeText(file("recaps.json"), "[1, 2]");
    EXPECT_STORE_ERROR(recapOps.recap("x"), recapNotFound);
    Json recap = recapOps.create("w", Json{{"title", "t"}, {"body", "b"}});
    // The clock has not moved since the create, so now() gives the same time that went into the
    // quarantine name: recaps.quarantine-1700000000000.json.
    EXPECT_EQ(readText(file("recaps.quarantine-" + std::to_string(now()) + ".json")), "[1, 2]");
    EXPECT_EQ(recapOps.recap(recap["id"]), recap);
}

TEST_F(Recaps, AWorkspaceNamedRecapsNeverTouchesTheRecapFile) {
    Json recap = recapOps.create("w", Json{{"title", "t"}, {"body", "b"}});
    const std::string before = readText(file("recaps.json"));

    // "RECAPS" matters on file systems that ignore case, where RECAPS.json would be the same file.
    // "recaps/" ends up with two underscores, which keeps it apart from the single one of
    // "recaps".
    for (const std::string id : {"recaps", "RECAPS", "recaps/"}) {
        SCOPED_TRACE(id);
        // Reading does not take the recap map for a damaged workspace.
        EXPECT_EQ(store.workspace(id), WorkspaceDocument::emptyWorkspace());
        taskOps.create(id, Json{{"id", "t"}, {"title", "T"}});
        documentOps.putWorkspace(id, Json{{"tasks", Json::array()}}, true, std::nullopt);
        EXPECT_EQ(readText(file("recaps.json")), before);
    }
    EXPECT_EQ(recapOps.recap(recap["id"]), recap);
    EXPECT_TRUE(fs::exists(file("recaps_.json")));
    EXPECT_TRUE(fs::exists(file("RECAPS_.json")));
    EXPECT_TRUE(fs::exists(file("recaps__.json")));
    // A quarantine file here would mean that some workspace call had taken a stored file for a
    // damaged document.
    for (const auto& entry : fs::directory_iterator(folder.path())) {
        EXPECT_EQ(entry.path().filename().string().find("quarantine"), std::string::npos);
    }
}

}  // namespace
}  // namespace tovren::storetest

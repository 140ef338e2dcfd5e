/*
 * Opens calendar engines on an EngineWorld, whose in-memory file store holds the state document as
 * bytes, and checks what construction and later calls leave there. A test seeds or breaks the
 * stored bytes, opens an engine, then reads the bytes back or asks the engine for its file().
 * Starting an engine itself loads and saves, so a test that counts the saves of a later call takes
 * its baseline after opening. One test uses the disk store instead, to see the same start with
 * real folders.
 */
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "calendar/engine/CalendarFailure.h"
#include "calendar/engine/CalendarFileStore.h"
#include "EngineWorld.h"
#include "support/Crypto.h"

namespace tovren {
namespace {

// Both dereferences are unchecked, so call this after a save or a seed has put a parseable
// document in the store.
Json saved(const MemoryCalendarFileStore& files) { return *json::parse(*files.bytes()); }

TEST(CalendarEngineStart, NoStateFileWritesAFreshDocumentAtOnce) {
    EngineWorld world;
    auto engine = world.open();
    ASSERT_EQ(world.files->saveCount(), 1);
    Json doc = saved(*world.files);
    // A new CalendarFile starts at 0 and the start adds one before saving.
    EXPECT_EQ(doc["accessGen"], 1);
    EXPECT_EQ(doc["lastAccess"], "not-asked");
    EXPECT_EQ(doc["hardwareUuid"], "HW-1");
    // A new CalendarFile leaves these maps out; the start fills them in as empty.
    EXPECT_EQ(doc["ownedEventUIDs"], Json::object());
    EXPECT_EQ(doc["focusEventUIDs"], Json::object());
    EXPECT_EQ(doc["meetings"], Json::object());
    EXPECT_NE(doc["stateId"], doc["deviceId"]);
    EXPECT_EQ(doc["stateId"].get<std::string>().size(), 36u);
    EXPECT_TRUE(world.files->backups().empty());
}

TEST(CalendarEngineStart, KeepsThisMachinesDocumentAndCountsOneGenerationPerStart) {
    EngineWorld world;
    CalendarFile document = EngineWorld::writingDocument();
    document.accessGen = 5;
    document.ownedEventUIDs.reset();
    document.meetings.reset();
    world.seed(document);

    world.open();
    Json first = saved(*world.files);
    EXPECT_EQ(first["accessGen"], 6);
    EXPECT_EQ(first["stateId"], document.stateId);
    EXPECT_EQ(first["ownedEventUIDs"], Json::object());
    EXPECT_EQ(first["meetings"], Json::object());

    world.open();
    Json second = saved(*world.files);
    EXPECT_EQ(second["accessGen"], 7);
    // Level the one counter that should differ (7 back to 6), so that the comparison covers the
    // whole document.
    second["accessGen"] = 6;
    EXPECT_EQ(second, first);  // nothing else changed
    EXPECT_TRUE(world.files->backups().empty());
}

TEST(CalendarEngineStart, AnotherMachinesDocumentIsReplacedWithoutBackup) {
    EngineWorld world;
    CalendarFile other("HW-OTHER");
    world.seed(other);
    auto engine = world.open();
    EXPECT_EQ(engine->file().hardwareUuid, "HW-1");
    // A new stateId shows a whole replacement, not the old document relabelled with this machine's
    // hardwareUuid.
    EXPECT_NE(engine->file().stateId, other.stateId);
    EXPECT_EQ(engine->file().accessGen, 1);
    EXPECT_TRUE(world.files->backups().empty());
}

TEST(CalendarEngineStart, UnusableBytesAreBackedUpBeforeAFreshDocument) {
    CalendarFile schema2("HW-1");
    // CalendarFile itself reads schema 2 without complaint, so turning it away is up to the
    // engine.
    schema2.schema = 2;
    CalendarFile missingKey("HW-1");
    Json withoutOps = missingKey.toJson();
    withoutOps.erase("ops");
    // Empty bytes count as unusable, not as a missing file: a missing one leads to a fresh
    // document with no backup.
    const std::vector<std::string> cases = {"not json", "", schema2.encode(), withoutOps.dump()};
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(bytes.substr(0, 40));
        EngineWorld world;
        world.files->setBytes(bytes);
        auto engine = world.open();
        ASSERT_EQ(world.files->backups().size(), 1u);
        EXPECT_EQ(world.files->backups().front(), bytes);
        EXPECT_EQ(engine->file().schema, 1);
        EXPECT_EQ(engine->file().accessGen, 1);
        EXPECT_NE(*world.files->bytes(), bytes);
    }
}

TEST(CalendarEngineStart, AFailedLoadOrSaveEndsConstructionWithoutWriting) {
    EngineWorld world;
    world.seed(EngineWorld::writingDocument());
    std::string before = *world.files->bytes();
    world.files->failLoad(true);
    EXPECT_THROW(world.open(), CalendarFileStoreError);
    EXPECT_EQ(*world.files->bytes(), before);
    EXPECT_EQ(world.files->saveCount(), 0);

    world.files->failLoad(false);
    // The failed load never reached a save, so the count is still 0 and this hits the save of the
    // coming start.
    world.files->failSaveAt(1);
    EXPECT_THROW(world.open(), CalendarFileStoreError);
    EXPECT_EQ(*world.files->bytes(), before);
}

// A state file that exists but cannot be read is never replaced by a fresh
// document: the disk store sets it aside first.
TEST(CalendarEngineStart, AnUnreadableStateFileIsSetAsideNotOverwritten) {
    namespace fs = std::filesystem;
    fs::path root = fs::temp_directory_path() / ("tovren-engine-" + randomHex(8));
    fs::create_directories(root / "calendar.json");  // a folder where the file belongs
    // The temporary stream closes at the end of the statement, so the marker is on disk before the
    // engine starts.
    std::ofstream(root / "calendar.json" / "keep") << "user data";
    EngineWorld world;
    auto disk = std::make_shared<DiskCalendarFileStore>(root / "calendar.json", &world.clock);
    CalendarEngine engine(world.store, disk, "HW-1", "Tovren",
                          CalendarEnvironment{&world.clock, [] { return "UTC"; }});
    EXPECT_TRUE(fs::is_regular_file(root / "calendar.json"));
    int asideFolders = 0;
    for (const auto& entry : fs::directory_iterator(root)) {
        // The marker identifies the moved folder whatever name it was given.
        if (entry.is_directory() && fs::exists(entry.path() / "keep")) ++asideFolders;
    }
    EXPECT_EQ(asideFolders, 1);
    // The checks above are non-fatal, so a failed one still gets here.
    fs::remove_all(root);
}

TEST(CalendarEngineAccess, OnlyAChangedLevelIsStoredCountedAndPoked) {
    EngineWorld world;
    // Matches the lastAccess of a fresh document, so the first access() below finds no change.
    world.store->setAccess(CalendarAccess::notAsked);
    auto engine = world.open();
    int pokes = 0;
    engine->onPoke = [&] { ++pokes; };
    std::int64_t saves = world.files->saveCount();

    EXPECT_EQ(engine->access(), CalendarAccess::notAsked);
    EXPECT_EQ(world.files->saveCount(), saves);
    EXPECT_EQ(pokes, 0);

    world.store->setAccess(CalendarAccess::full);
    EXPECT_EQ(engine->access(), CalendarAccess::full);
    EXPECT_EQ(engine->file().lastAccess, CalendarAccess::full);
    EXPECT_EQ(engine->file().accessGen, 2);
    EXPECT_EQ(world.files->saveCount(), saves + 1);
    EXPECT_EQ(pokes, 1);

    // The store still says full, but the asking flag wins, and the switch counts like the one
    // before: generation 2 to 3, pokes 1 to 2.
    CalendarEngineProbe::setAsking(*engine, true);
    EXPECT_EQ(engine->access(), CalendarAccess::asking);
    EXPECT_EQ(engine->file().accessGen, 3);
    EXPECT_EQ(pokes, 2);
}

TEST(CalendarEngineReceipts, KeepTheNewest100OncePerOperation) {
    EngineWorld world;
    auto engine = world.open();
    // Stores 101 receipts, op-0 to op-100, one over the limit, so op-0 drops out.
    for (int i = 0; i <= 100; ++i) engine->remember("op-" + std::to_string(i), Json{{"n", i}});
    EXPECT_EQ(engine->file().ops.size(), 100u);
    EXPECT_EQ(engine->remembered("op-0"), std::nullopt);
    EXPECT_EQ(engine->remembered("op-1"), (Json{{"n", 1}}));

    // Remembering a known id replaces its receipt and moves it to the newest end, which leaves
    // op-2 as the oldest.
    engine->remember("op-1", "again");
    EXPECT_EQ(engine->file().ops.size(), 100u);
    EXPECT_EQ(engine->file().ops.back().opId, "op-1");
    EXPECT_EQ(engine->remembered("op-1"), Json("again"));
    EXPECT_EQ(engine->file().ops.front().opId, "op-2");

    // A null reply is still a receipt: it comes back as JSON null, whereas nullopt means nothing
    // is remembered.
    engine->remember("null", nullptr);
    EXPECT_EQ(engine->remembered("null"), Json(nullptr));

    // Receipts survive a restart.
    auto reopened = world.open();
    EXPECT_EQ(reopened->remembered("op-1"), Json("again"));
}

TEST(CalendarEngineReceipts, UnwritableRepliesAndUnreadableReceipts) {
    EngineWorld world;
    CalendarFile document(EngineWorld::hardware);
    // A receipt's text is stored as base64, so the document loads; the bad JSON inside shows up at
    // the lookup.
    document.ops.push_back(SavedOperation{"broken", "{not json"});
    world.seed(document);
    auto engine = world.open();
    EXPECT_EQ(engine->remembered("broken"), std::nullopt);

    std::int64_t saves = world.files->saveCount();
    // These bytes are never valid UTF-8, so the reply cannot be written as JSON. The throw must
    // come before the list or the file changes.
    EXPECT_THROW(engine->remember("bad", Json(std::string("\xff\xfe"))), json::JsonWriteError);
    EXPECT_EQ(engine->file().ops.size(), 1u);
    EXPECT_EQ(world.files->saveCount(), saves);
}

TEST(CalendarEngineDocument, BeginDocumentGivesANewEpochAndWritesNothing) {
    EngineWorld world;
    auto engine = world.open();
    std::string first = engine->epoch();
    std::int64_t saves = world.files->saveCount();
    engine->beginDocument();
    std::string second = engine->epoch();
    engine->beginDocument();
    EXPECT_NE(first, second);
    EXPECT_NE(second, engine->epoch());
    EXPECT_EQ(world.files->saveCount(), saves);
}

}  // namespace
}  // namespace tovren

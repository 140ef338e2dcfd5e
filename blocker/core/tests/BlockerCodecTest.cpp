/*
 * Pins the stored form of the blocker's state: the exact JSON bytes, what decoding tolerates, and
 * what loading does with old, unknown or damaged documents. A fully filled state and its expected
 * text serve both the encoding and the loading tests. Loading works against an in-memory store
 * that counts saves and can be told to fail backups, so the tests can check that the original
 * bytes are kept before anything replaces them. A load that could not finish hands the bytes back
 * in its result as pending work.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "blocker/core/BlockerCodec.h"
#include "BlockerTestSupport.h"

namespace tovren {
namespace {

using blockertest::MemoryBlockerStore;

// Keys come in alphabetical order, and the absent session, pending exit and window stop are left
// out, not written as null.
const std::string emptyStateBytes =
    R"({"list":{"items":[],"on":false,"rev":0,"windows":[]},"passes":[],"releasedSessionIDs":[],"schema":2,"tombstones":[]})";

// Fills the optional records and uses fractional times, so a dropped field or a rounded number
// shows up in the comparison. `permanentlyOff` keeps its default and still appears in the bytes as
// false.
StoredBlocker fullState() {
    StoredBlocker state;
    const BlockItem site{"site:example.com", "Example / News"};
    const BlockItem app{"app:org.mozilla.firefox", "Firefox"};
    state.list = BlockList{true, {site, app}, {{"evening", {1, 2, 3}, 1200, 360}}, 7};

    StoredSession session;
    auto& s = session.snapshot;
    s.sessionId = "s-1";
    s.rev = 3;
    s.mode = SessionSnapshot::Mode::paired;
    s.phase = SessionSnapshot::Phase::work;
    s.taskTitle = "Draft";
    s.startAt = 725846400.5;
    s.endsAt = 725848200.25;
    // Agrees with the times above: 725848200.25 - 725846400.5 = 1799.75 seconds, which the
    // deadline below repeats as 1799750 ms.
    s.remainingSec = 1799.75;
    s.pausedAt = 725846500;
    s.serverOffsetMs = -12.5;
    s.workIntervals = std::vector<WorkInterval>{{725846400.5, 725847000}};
    session.armedItems = {site};
    session.armed = true;
    session.armOffered = true;
    session.hasWorked = true;
    session.deadline = StoredLimit{1799750, "boot-a", 1000000};
    // The server time is the start plus the offset of -12.5 ms: 725846400.5 - 0.0125 =
    // 725846400.4875.
    session.pairedAnchor = PairedAnchor{725846400.4875, "boot-a", 1000000};
    state.session = session;

    state.passes = {StoredPass{"app:org.mozilla.firefox", "pass", 300000, "boot-a", 1000500.5}};
    state.tombstones = {Tombstone{"old", 725900000}};
    state.releasedSessionIDs = {"old"};
    state.pendingExit = PendingExit{"old", 725840000};
    state.windowStop = WindowStop{725800000, 725886400};
    return state;
}

// Changing anything here changes the stored format. Slashes are escaped as "\/", and whole numbers
// carry no decimal point even in fields that can hold fractions.
const std::string fullStateBytes =
    R"({"list":{"items":[{"id":"site:example.com","name":"Example \/ News"},{"id":"app:org.mozilla.firefox","name":"Firefox"}],"on":true,"rev":7,"windows":[{"days":[1,2,3],"end":360,"id":"evening","start":1200}]},)"
    R"("passes":[{"bootId":"boot-a","itemId":"app:org.mozilla.firefox","kind":"pass","spanMs":300000,"writtenAtMs":1000500.5}],)"
    R"("pendingExit":{"at":725840000,"sessionId":"old"},"releasedSessionIDs":["old"],"schema":2,)"
    R"("session":{"armOffered":true,"armed":true,"armedItems":[{"id":"site:example.com","name":"Example \/ News"}],)"
    R"("deadline":{"bootId":"boot-a","spanMs":1799750,"writtenAtMs":1000000},"hasWorked":true,)"
    R"("pairedAnchor":{"bootId":"boot-a","serverNow":725846400.4875,"writtenAtMs":1000000},"permanentlyOff":false,)"
    R"("snapshot":{"endsAt":725848200.25,"mode":"paired","pausedAt":725846500,"phase":"work","remainingSec":1799.75,"rev":3,"serverOffsetMs":-12.5,"sessionId":"s-1","startAt":725846400.5,"taskTitle":"Draft","workIntervals":[{"end":725847000,"start":725846400.5}]}},)"
    R"("tombstones":[{"sessionId":"old","until":725900000}],"windowStop":{"from":725800000,"until":725886400}})";

TEST(BlockerCodecTest, ExactBytes) {
    EXPECT_EQ(BlockerCodec::encode(StoredBlocker{}), emptyStateBytes);
    EXPECT_EQ(BlockerCodec::encode(fullState()), fullStateBytes);
    EXPECT_EQ(BlockerCodec::decode(fullStateBytes), fullState());
    EXPECT_EQ(BlockerCodec::decode(emptyStateBytes), StoredBlocker{});
}

TEST(BlockerCodecTest, NumbersRoundTripExactly) {
    StoredBlocker state = fullState();
    // Values that lose something in a careless writer: 0.1 + 0.2 needs 17 significant digits, and
    // 4.5e15 + 0.5 lies just below 2^52, where a double can still hold a half.
    const double values[] = {0.1 + 0.2, 1e-7, 123456789.123456789, 735730200.0000001,
                             -0.0,      1e21, 4.5e15 + 0.5};
    for (double value : values) {
        state.session->snapshot.remainingSec = value;
        state.session->deadline->writtenAtMs = value;
        auto bytes = BlockerCodec::encode(state);
        ASSERT_TRUE(bytes);
        auto back = BlockerCodec::decode(*bytes);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->session->snapshot.remainingSec, value);
        // Negative zero equals zero under ==, so the sign needs a check of its own.
        EXPECT_EQ(std::signbit(back->session->snapshot.remainingSec), std::signbit(value));
        EXPECT_EQ(back->session->deadline->writtenAtMs, value);
        // Encoding what was decoded gives the same bytes, so rewriting an unchanged state does not
        // alter the document.
        EXPECT_EQ(BlockerCodec::encode(*back), bytes);
    }
}

// JSON has no NaN, so encoding answers nullopt for the whole state instead of writing a partial
// document.
TEST(BlockerCodecTest, NumbersThatCannotBeWritten) {
    StoredBlocker state = fullState();
    state.session->snapshot.remainingSec = std::nan("");
    EXPECT_EQ(BlockerCodec::encode(state), std::nullopt);
}

TEST(BlockerCodecTest, LenientTopLevelStrictRecords) {
    const std::string list =
        R"("list":{"items":[{"id":"site:a.com","name":"A"}],"on":true,"rev":2,"windows":[]})";
    // At the top level, null or missing fields take their defaults and unknown ones are ignored.
    auto loaded =
        BlockerCodec::decode(R"({"schema":2,"tombstones":null,"releasedSessionIDs":null,)" + list +
                             R"(,"extra":{"ignored":true}})");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->list.rev, 2);
    EXPECT_TRUE(loaded->tombstones.empty());
    EXPECT_EQ(BlockerCodec::decode(R"({"schema":2})"), StoredBlocker{});

    struct Case {
        const char* label;
        std::string document;
    };
    // A record that is present must be complete and well typed, and one bad record rejects the
    // whole document. The second row does include `hasWorked`, so the unknown phase is its sole
    // defect.
    const std::vector<Case> failures{
        {"session without hasWorked",
         R"({"schema":2,"session":{"snapshot":{"sessionId":"s","rev":1,"mode":"solo","phase":"work","taskTitle":"","startAt":1,"endsAt":2,"remainingSec":1},"armedItems":[],"armed":false,"armOffered":false,"permanentlyOff":false}})"},
        {"unknown phase",
         R"({"schema":2,"session":{"snapshot":{"sessionId":"s","rev":1,"mode":"solo","phase":"nap","taskTitle":"","startAt":1,"endsAt":2,"remainingSec":1},"armedItems":[],"armed":false,"armOffered":false,"permanentlyOff":false,"hasWorked":false}})"},
        {"list on as text", R"({"schema":2,"list":{"items":[],"on":"yes","rev":0,"windows":[]}})"},
        {"passes as object", R"({"schema":2,"passes":{}})"},
        {"bad date", R"({"schema":2,"pendingExit":{"sessionId":"s","at":"yesterday"}})"},
        {"date without zone",
         R"({"schema":2,"pendingExit":{"sessionId":"s","at":"2024-05-01T09:30:00"}})"},
    };
    for (const auto& c : failures)
        EXPECT_EQ(BlockerCodec::decode(c.document), std::nullopt) << c.label;
}

TEST(BlockerCodecTest, DatesAsText) {
    // 1 May 2024 is 8521 days after 1 January 2001: 8521 * 86400 + 34200 for 09:30 = 736248600.
    // The last time, 11:30 at +02:00, is the same instant as 09:30 UTC, so both ends of the stop
    // are equal.
    auto state = BlockerCodec::decode(
        R"({"schema":2,"pendingExit":{"sessionId":"s","at":"2024-05-01T09:30:00.250Z"},)"
        R"("windowStop":{"from":"2024-05-01T09:30:00Z","until":"2024-05-01T11:30:00+02:00"}})");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->pendingExit->at, 736248600.25);
    EXPECT_EQ(state->windowStop->from, 736248600.0);
    EXPECT_EQ(state->windowStop->until, 736248600.0);
    auto rewritten = BlockerCodec::encode(*state);
    ASSERT_TRUE(rewritten);
    // Text dates are accepted on reading, but encoding writes them back as numbers.
    EXPECT_NE(rewritten->find(R"("pendingExit":{"at":736248600.25,"sessionId":"s"})"),
              std::string::npos);
}

// Every year of the date format is a date: one far date must not make the
// whole stored state unusable.
TEST(BlockerCodecTest, FarDatesAsText) {
    struct Case {
        const char* text;
        double seconds;  // since 2001-01-01
    };
    // All four fall outside what a signed 64-bit count of nanoseconds from 1970 can hold, roughly
    // 1677 to 2262, so such a clock type would overflow. Year 1 lies five full 400-year cycles
    // before 2001: 5 * 146097 days * 86400 = 63113904000 seconds. March 1600 follows a leap day in
    // a century year.
    const Case cases[] = {
        {"2300-01-01T00:00:00Z", 9435484800.0},
        {"9999-12-31T23:59:59.5Z", 252423993599.5},
        {"0001-01-01T00:00:00Z", -63113904000.0},
        {"1600-03-01T00:00:00Z", -12649219200.0},
    };
    for (const auto& c : cases) {
        const std::string document =
            std::string(R"({"schema":2,"pendingExit":{"sessionId":"s","at":")") + c.text + R"("}})";
        auto state = BlockerCodec::decode(document);
        ASSERT_TRUE(state) << c.text;
        EXPECT_EQ(state->pendingExit->at, c.seconds) << c.text;
    }
}

// A current document loads without touching the store: nothing is backed up and nothing is saved.
TEST(BlockerCodecLoadTest, SchemaTwo) {
    MemoryBlockerStore store;
    auto loaded = BlockerCodec::load(fullStateBytes, store);
    EXPECT_EQ(loaded.state, fullState());
    EXPECT_FALSE(loaded.pendingMigration);
    EXPECT_FALSE(loaded.pendingBackup);
    EXPECT_TRUE(store.backups.empty());
    EXPECT_EQ(store.saves, 0);
}

TEST(BlockerCodecLoadTest, UnusableDocumentsAreCopiedAside) {
    // Covers text that is no JSON, a top level that is no object, a schema that is missing or not
    // a whole number, and a current schema with an incomplete list.
    const std::vector<std::string> documents{
        "not json",
        "[1,2]",
        "{}",
        R"({"schema":"2"})",
        R"({"schema":true})",
        R"({"schema":2.5})",
        R"({"schema":2,"list":{"items":[]}})",
    };
    for (const auto& document : documents) {
        MemoryBlockerStore store;
        auto loaded = BlockerCodec::load(document, store);
        EXPECT_EQ(loaded.state, StoredBlocker{}) << document;
        EXPECT_FALSE(loaded.pendingBackup) << document;
        // Counted before the lookup below, because operator[] would add a missing name and hide a
        // backup that was never made.
        EXPECT_EQ(store.backups.size(), 1u) << document;
        EXPECT_EQ(store.backups[BlockerCodec::damagedBackupName(document)], document);
        EXPECT_EQ(store.saves, 0);
    }
    // The name depends on the content, so a second damaged document does not replace the copy of
    // the first.
    EXPECT_NE(BlockerCodec::damagedBackupName("a"), BlockerCodec::damagedBackupName("b"));
    EXPECT_EQ(BlockerCodec::damagedBackupName("a").size(),
              std::string("blocker.damaged-.json").size() + 16);

    // When the copy cannot be written, the result carries the bytes and the intended name, so the
    // document is not lost with the failed write.
    MemoryBlockerStore failing;
    failing.failBackup = true;
    auto loaded = BlockerCodec::load("{}", failing);
    ASSERT_TRUE(loaded.pendingBackup);
    EXPECT_EQ(loaded.pendingBackup->bytes, "{}");
    EXPECT_EQ(loaded.pendingBackup->name, BlockerCodec::damagedBackupName("{}"));
}

TEST(BlockerCodecLoadTest, UnknownSchemas) {
    MemoryBlockerStore store;
    const std::string seven = R"({"schema":7,"future":true})";
    auto loaded = BlockerCodec::load(seven, store);
    EXPECT_EQ(loaded.state, StoredBlocker{});
    EXPECT_EQ(store.backups.at("blocker.unknown-schema-7.json"), seven);
    // The same schema number gives the same name, and the first copy stays: a later document does
    // not overwrite it.
    BlockerCodec::load(R"({"schema":7,"other":true})", store);
    EXPECT_EQ(store.backups.at("blocker.unknown-schema-7.json"), seven);

    // One hyphen belongs to the file name and the other is the minus sign.
    BlockerCodec::load(R"({"schema":-3})", store);
    EXPECT_TRUE(store.backups.count("blocker.unknown-schema--3.json"));
    EXPECT_EQ(store.saves, 0);
}

// The passes sit inside the session here, with a decoy list at the top level that migration must
// not pick up. The list has no windows, which migration has to supply as empty.
const std::string schemaOne =
    R"({"schema":1,"list":{"items":[{"id":"site:example.com","name":"Example"}],"on":true,"rev":4},)"
    R"("session":{"snapshot":{"sessionId":"s1","rev":2,"mode":"solo","phase":"work","taskTitle":"T","startAt":100,"endsAt":1900,"remainingSec":1800},)"
    R"("armedItems":[],"armed":true,"armOffered":true,"permanentlyOff":false,"hasWorked":true,)"
    R"("passes":[{"itemId":"site:example.com","kind":"pass","spanMs":300000,"bootId":"b","writtenAtMs":5000}]},)"
    R"("passes":[{"itemId":"ignored","kind":"pass","spanMs":1,"bootId":"b","writtenAtMs":1}]})";

TEST(BlockerCodecLoadTest, SchemaOneIsMigratedBackedUpAndSaved) {
    MemoryBlockerStore store;
    auto loaded = BlockerCodec::load(schemaOne, store);
    EXPECT_FALSE(loaded.pendingMigration);
    ASSERT_EQ(loaded.state.passes.size(), 1u);
    EXPECT_EQ(loaded.state.passes[0].itemId, "site:example.com");
    EXPECT_TRUE(loaded.state.list.windows.empty());
    EXPECT_EQ(loaded.state.list.rev, 4);
    EXPECT_EQ(loaded.state.schema, 2);
    EXPECT_EQ(store.backups.at("blocker.schema1.json"), schemaOne);
    // The store now holds the migrated state, while the backup holds the old bytes unchanged.
    EXPECT_EQ(store.document, BlockerCodec::encode(loaded.state));
    EXPECT_NE(store.document->find(R"("schema":2)"), std::string::npos);
}

// An existing backup counts as done: it is left as it was, and the migrated state is still saved.
TEST(BlockerCodecLoadTest, SchemaOneKeepsAnEarlierBackup) {
    MemoryBlockerStore store;
    store.backups["blocker.schema1.json"] = "earlier";
    auto loaded = BlockerCodec::load(schemaOne, store);
    EXPECT_FALSE(loaded.pendingMigration);
    EXPECT_EQ(store.backups.at("blocker.schema1.json"), "earlier");
    EXPECT_EQ(store.saves, 1);
}

TEST(BlockerCodecLoadTest, SchemaOneThatCannotBeFinished) {
    MemoryBlockerStore failingBackup;
    failingBackup.failBackup = true;
    // The converted state is usable at once, as its rev of 4 shows, but nothing is saved: that
    // would replace the old document while no copy of it exists. The original bytes stay pending
    // instead.
    auto loaded = BlockerCodec::load(schemaOne, failingBackup);
    EXPECT_EQ(loaded.pendingMigration, schemaOne);
    EXPECT_EQ(loaded.state.list.rev, 4);
    EXPECT_EQ(failingBackup.saves, 0);

    MemoryBlockerStore store;
    // The list lacks `on` and `rev`, so it cannot be converted. Loading starts from an empty
    // state, keeps the original as pending and leaves the store alone, so the old document is
    // still there.
    const std::string broken = R"({"schema":1,"list":{"items":[]}})";
    auto unconvertible = BlockerCodec::load(broken, store);
    EXPECT_EQ(unconvertible.state, StoredBlocker{});
    EXPECT_EQ(unconvertible.pendingMigration, broken);
    EXPECT_TRUE(store.backups.empty());
    EXPECT_EQ(store.saves, 0);
    EXPECT_EQ(BlockerCodec::migrateSchemaOne(broken), std::nullopt);
    // Migration refuses a document that is already in the current schema.
    EXPECT_EQ(BlockerCodec::migrateSchemaOne(R"({"schema":2})"), std::nullopt);
}

}  // namespace
}  // namespace tovren

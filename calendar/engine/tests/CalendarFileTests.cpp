/*
 * Pins the stored JSON form of CalendarFile and how strictly it is read back. Most checks start
 * from fullDocument(), turn it into JSON, change or remove one thing, and pass the result to
 * fromJson(), which either throws CalendarJsonError or gives a document to compare. encode() and
 * decode() do the same work on bytes. The rules that emerge are that required keys must be present
 * and not null, optional ones may be missing and stay missing, and unknown keys are ignored and
 * lost at the next save.
 */
#include "calendar/engine/CalendarFile.h"

#include <functional>
#include <nlohmann/json.hpp>
#include <regex>

#include <gtest/gtest.h>

#include "calendar/engine/CalendarJson.h"

namespace tovren {
namespace {

Json fileJson(const char* text) { return Json::parse(text); }

// The parse result is dereferenced unchecked, so pass only well-formed instants.
SystemTime at(const char* text) { return *iso8601::parse(text); }

// A document with every optional field present and every list and map
// filled, so that each key can be taken away in turn.
CalendarFile fullDocument() {
    CalendarFile f("HW-1");
    MirrorValues values("2024-05-01T09:00:00Z", "2024-05-01T09:30:00Z", "Write", "busy", 10);
    // The same entry goes into both the current map and the previous calendar's map, so both hold
    // the nested values and the pending op.
    MapEntry entry{"ITEM-1", values, JournalOp{"update", values}, 1, "T", "S"};
    f.accessGen = 3;
    f.lastAccess = CalendarAccess::full;
    f.rev = 7;
    f.shown = std::vector<std::string>{"A", "B"};
    f.known = {"A", "B", "C"};
    f.write.on = true;
    f.write.account = "local";
    f.write.calendarId = "CAL";
    f.write.sourceId = "SRC";
    f.write.problem = "mass-delete";
    // Zero on purpose: the key must still be written, since an absent count is a different state.
    f.write.problemCount = 0;
    f.write.previous = PreviousCalendar{"OLD",
                                        "icloud",
                                        "SRC2",
                                        {{"T/S", entry}},
                                        std::map<std::string, std::string>{{"T/S", "UID"}},
                                        std::map<std::string, std::string>{{"F", "FUID"}}};
    f.write.guardQuestion = DeleteGuard{"GUARD", 2, {"a/b", "c/d"}, "EPOCH", 4, 9};
    f.write.foreign = std::vector<ForeignMark>{{"D2", "T", "S", "a", "b"}};
    // The second calendar leaves created unset, so the list holds both forms. The tests that
    // remove or mistype created work on the first one.
    f.registered = {RegisteredCalendar{"CAL", "SRC", true}, RegisteredCalendar{"OLD", "SRC2"}};
    f.removeQueue =
        RemoveQueue{"OLD", {"I1", "I2"}, std::map<std::string, std::string>{{"I1", "item:I1"}}};
    f.focusEvents = true;
    f.focusEnabledAt = at("2024-01-01T00:00:00Z");
    f.defaultWrite = "applied";
    f.leftForeignKeys = std::vector<std::string>{"X/Y"};
    f.map = {{"T/S", entry}};
    // Its seq of 1 agrees with changeSeq below, and its stateId is the document's own.
    f.changes = {MirrorChange{f.stateId, 1, "T/S", "T", "S", "moved", MirrorTime{"a", "b"}, "c",
                              "d", "Old", "New"}};
    f.changeSeq = 1;
    f.ackedSeq = 0;
    f.focusWritten = {"F"};
    // The half second in the start checks that fractions survive the stored number.
    f.focusWriteAttempts = std::map<std::string, FocusWriteAttempt>{
        {"F2", FocusWriteAttempt{
                   "CAL", at("2024-05-01T09:00:00.5Z"), at("2024-05-01T09:25:00Z"), {"I9"}}}};
    f.personOwnedKeys = std::vector<std::string>{"P/Q"};
    f.ownedEventUIDs = std::map<std::string, std::string>{{"T/S", "UID"}};
    f.focusEventUIDs = std::map<std::string, std::string>{{"F", "FUID"}};
    f.ops = {SavedOperation{"OP", R"({"ok":true})"}};
    f.eventCreationReceipts =
        std::map<std::string, std::string>{{"M", R"({"error":"create-uncertain"})"}};
    // The pending mutation is filled in too, title included, so that its own keys can be taken
    // away.
    f.meetings = std::map<std::string, ManagedMeeting>{
        {"M", ManagedMeeting{"M", "I5", "item:I5", "CAL", "Sync", "2024-05-01T09:00:00Z",
                             "2024-05-01T10:00:00Z", 2,
                             MeetingMutation{"update", "Sync 2", "2024-05-01T11:00:00Z",
                                             "2024-05-01T12:00:00Z", "OP2"}}}};
    f.meetingMutationReceipts = std::map<std::string, std::string>{{"OP2", "{}"}};
    return f;
}

TEST(CalendarFile, AFreshDocumentHasItsSeventeenKeys) {
    CalendarFile f("HW-1");
    // Comparing the text, not the parsed value, also fixes the alphabetical key order and the lack
    // of spaces. The two random ids are spliced in from the document itself.
    std::string expected =
        R"({"accessGen":0,"ackedSeq":0,"changeSeq":0,"changes":[],"deviceId":")" + f.deviceId +
        R"(","focusEvents":false,"focusWritten":[],"hardwareUuid":"HW-1","known":[],)"
        R"("lastAccess":"not-asked","map":{},"ops":[],"registered":[],"rev":0,"schema":1,)"
        R"("stateId":")" +
        f.stateId + R"(","write":{"on":false}})";
    EXPECT_EQ(f.encode(), expected);
    // The optional keys are left out altogether, not written as null; those would push the count
    // above 17.
    EXPECT_EQ(f.toJson().size(), 17u);
    EXPECT_EQ(f.write.toJson(), CalendarWrite().toJson());
}

TEST(CalendarFile, FreshIdentifiersAreNewUpperCaseUuids) {
    // The pattern is that of a random (version 4) UUID: the third group starts with 4 and the
    // fourth with 8, 9, A or B. Lower-case letters do not match.
    const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    CalendarFile first("HW");
    CalendarFile second("HW");
    for (const auto& id : {first.stateId, first.deviceId, second.stateId, second.deviceId}) {
        EXPECT_TRUE(std::regex_match(id, uuid)) << id;
    }
    EXPECT_NE(first.stateId, first.deviceId);
    EXPECT_NE(first.stateId, second.stateId);
    EXPECT_NE(first.deviceId, second.deviceId);
}

TEST(CalendarFile, RecordDefaults) {
    MapEntry entry{"ITEM", std::nullopt, std::nullopt, 0, "T", "S"};
    // The two empty optionals vanish while failures is written even at 0, because it is a required
    // key.
    EXPECT_EQ(entry.toJson(), fileJson(R"({"itemId":"ITEM","failures":0,"taskId":"T","sessionUid":"S"})"));
    EXPECT_EQ(JournalOp{"delete"}.toJson(), fileJson(R"({"kind":"delete"})"));
    // An unset created leaves no key; it is not written as false.
    EXPECT_EQ((RegisteredCalendar{"C", "S"}.toJson()), fileJson(R"({"calendarId":"C","sourceId":"S"})"));
}

TEST(CalendarFile, AFullDocumentSurvivesASaveAndALoad) {
    CalendarFile f = fullDocument();
    std::string bytes = f.encode();
    CalendarFile back = CalendarFile::decode(bytes);
    EXPECT_EQ(back.toJson(), f.toJson());
    // Equal bytes show that a load followed by a save does not alter the file.
    EXPECT_EQ(back.encode(), bytes);

    // Spot checks of the stored forms.
    Json stored = Json::parse(bytes);
    // Instants are stored as seconds since 2001-01-01 UTC. From there to 2024-01-01 is 23 years
    // with 5 leap days, 8400 days, and 8400 × 86400 = 725760000.
    EXPECT_EQ(stored["focusEnabledAt"], 725760000);
    // 121 days and 9 hours after the value above: 725760000 + 10454400 + 32400 = 736246800, plus
    // the half second.
    EXPECT_EQ(stored["focusWriteAttempts"]["F2"]["start"], 736246800.5);
    // The base64 form of the 11 bytes {"ok":true}; the two bytes left over after three groups of
    // three give the single = at the end.
    EXPECT_EQ(stored["ops"][0]["result"], "eyJvayI6dHJ1ZX0=");
    // The member guardQuestion is stored under the key guard.
    EXPECT_EQ(stored["write"]["guard"]["guardId"], "GUARD");
    EXPECT_FALSE(stored["write"].contains("guardQuestion"));
    EXPECT_EQ(stored["write"]["problemCount"], 0);
    EXPECT_EQ(back.write.problemCount, 0);
    EXPECT_EQ(back.ops[0].result, R"({"ok":true})");
    EXPECT_EQ(back.focusWriteAttempts->at("F2").start, at("2024-05-01T09:00:00.5Z"));
}

// Walks to the parent of the last path part and erases that part there. A part is read as an index
// where the parent is an array, so {"write", "foreign", "0", "start"} erases start from the first
// mark. The path must exist in the document, since operator[] would add a missing object key, and
// the last part must name an object key, not an array index.
void erasePath(Json& doc, const std::vector<std::string>& path) {
    Json* parent = &doc;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        parent = parent->is_array() ? &(*parent)[std::stoul(path[i])] : &(*parent)[path[i]];
    }
    parent->erase(path.back());
}

TEST(CalendarFile, EveryRequiredKeyIsRequiredAndEveryOptionalOneIsNot) {
    // Each case below works on its own copy of this document, so one removal cannot hide the
    // effect of another.
    const Json full = fullDocument().toJson();
    const std::vector<std::vector<std::string>> required = {
        {"schema"},
        {"stateId"},
        {"deviceId"},
        {"hardwareUuid"},
        {"accessGen"},
        {"lastAccess"},
        {"rev"},
        {"known"},
        {"write"},
        {"registered"},
        {"focusEvents"},
        {"map"},
        {"changes"},
        {"changeSeq"},
        {"ackedSeq"},
        {"focusWritten"},
        {"ops"},
        {"write", "on"},
        {"write", "previous", "calendarId"},
        {"write", "previous", "account"},
        {"write", "previous", "sourceId"},
        {"write", "previous", "map"},
        {"write", "guard", "guardId"},
        {"write", "guard", "count"},
        {"write", "guard", "keys"},
        {"write", "guard", "epoch"},
        {"write", "guard", "rev"},
        {"write", "foreign", "0", "start"},
        {"registered", "0", "sourceId"},
        {"removeQueue", "itemIds"},
        {"map", "T/S", "itemId"},
        {"map", "T/S", "failures"},
        {"map", "T/S", "taskId"},
        {"map", "T/S", "sessionUid"},
        {"map", "T/S", "op", "kind"},
        {"map", "T/S", "confirmed", "availability"},
        {"changes", "0", "from"},
        {"changes", "0", "seq"},
        {"focusWriteAttempts", "F2", "start"},
        {"focusWriteAttempts", "F2", "previousItemIds"},
        {"ops", "0", "result"},
        {"meetings", "M", "revision"},
        {"meetings", "M", "pending", "opId"},
    };
    for (const auto& path : required) {
        std::string name;
        for (const auto& p : path) name += "/" + p;
        SCOPED_TRACE("without " + name);
        Json doc = full;
        erasePath(doc, path);
        EXPECT_THROW(CalendarFile::fromJson(doc), CalendarJsonError);
        // Null is no better than missing.
        doc = full;
        // The same walk as in erasePath, but the key stays and its value becomes null.
        Json* parent = &doc;
        for (std::size_t i = 0; i + 1 < path.size(); ++i) {
            parent = parent->is_array() ? &(*parent)[std::stoul(path[i])] : &(*parent)[path[i]];
        }
        (*parent)[path.back()] = nullptr;
        EXPECT_THROW(CalendarFile::fromJson(doc), CalendarJsonError);
    }

    const std::vector<std::vector<std::string>> optional = {
        {"shown"},
        {"removeQueue"},
        {"focusEnabledAt"},
        {"defaultWrite"},
        {"leftForeignKeys"},
        {"focusWriteAttempts"},
        {"personOwnedKeys"},
        {"ownedEventUIDs"},
        {"focusEventUIDs"},
        {"eventCreationReceipts"},
        {"meetings"},
        {"meetingMutationReceipts"},
        {"write", "account"},
        {"write", "problemCount"},
        {"write", "previous"},
        {"write", "guard"},
        {"write", "foreign"},
        {"write", "previous", "ownedEventUIDs"},
        {"write", "guard", "changeSeq"},
        {"registered", "0", "created"},
        {"removeQueue", "identities"},
        {"map", "T/S", "confirmed"},
        {"map", "T/S", "op"},
        {"map", "T/S", "op", "target"},
        {"changes", "0", "title"},
        {"meetings", "M", "pending"},
        {"meetings", "M", "pending", "title"},
        {"map", "T/S", "confirmed", "reminderMin"},
    };
    for (const auto& path : optional) {
        std::string name;
        for (const auto& p : path) name += "/" + p;
        SCOPED_TRACE("without " + name);
        Json doc = full;
        erasePath(doc, path);
        CalendarFile read = CalendarFile::fromJson(doc);
        // Comparing with the shortened document shows that the missing key is not filled in again
        // with a default on the way out.
        EXPECT_EQ(read.toJson(), doc);
    }
}

TEST(CalendarFile, StrictReading) {
    const Json full = fullDocument().toJson();
    struct Row {
        const char* name;
        std::function<void(Json&)> change;
        bool reads;
    };
    // Several rows sit right at an edge. The large rev is 2^64 - 1, which fits an unsigned 64-bit
    // number but not a signed one. The receipt e30 would be the two bytes {} if its closing = were
    // there. Null is accepted for the optional shown but not for the required known. Schema 2
    // reads because the version is only carried here; the engine is what refuses it.
    const Row rows[] = {
        {"shown null", [](Json& d) { d["shown"] = nullptr; }, true},
        {"known null", [](Json& d) { d["known"] = nullptr; }, false},
        {"shown a text", [](Json& d) { d["shown"] = "A"; }, false},
        {"shown holding a number",
         [](Json& d) {
             // The braces build the array ["A", 1], so it is the second element that has the wrong
             // type.
             d["shown"] = {"A", 1};
         },
         false},
        {"schema a text", [](Json& d) { d["schema"] = "1"; }, false},
        {"schema 2 still reads", [](Json& d) { d["schema"] = 2; }, true},
        {"rev 1.5", [](Json& d) { d["rev"] = 1.5; }, false},
        {"rev beyond 64 bits", [](Json& d) { d["rev"] = 18446744073709551615ULL; }, false},
        {"focusEvents 1", [](Json& d) { d["focusEvents"] = 1; }, false},
        {"lastAccess write-only", [](Json& d) { d["lastAccess"] = "write-only"; }, true},
        {"lastAccess unknown", [](Json& d) { d["lastAccess"] = "granted"; }, false},
        {"lastAccess in capitals", [](Json& d) { d["lastAccess"] = "FULL"; }, false},
        {"receipt not base64", [](Json& d) { d["ops"][0]["result"] = "not base64!"; }, false},
        {"receipt without padding", [](Json& d) { d["ops"][0]["result"] = "e30"; }, false},
        {"creation receipt not base64", [](Json& d) { d["eventCreationReceipts"]["M"] = "%%"; },
         false},
        {"focusEnabledAt a text", [](Json& d) { d["focusEnabledAt"] = "2024-01-01T00:00:00Z"; },
         false},
        {"map entry not an object", [](Json& d) { d["map"]["T/S"] = "ITEM"; }, false},
        {"map not an object", [](Json& d) { d["map"] = Json::array(); }, false},
        {"a mistyped optional", [](Json& d) { d["write"]["problemCount"] = "0"; }, false},
        {"a mistyped nested optional", [](Json& d) { d["registered"][0]["created"] = "yes"; },
         false},
        {"guardQuestion key is not the guard",
         [](Json& d) {
             d["write"].erase("guard");
             // This object lacks the other keys a guard needs, yet the document reads, because
             // nothing looks under this name.
             d["write"]["guardQuestion"] = {{"guardId", "G"}};
         },
         true},
        {"unknown keys at every level",
         [](Json& d) {
             // One stray key in the document, in a fixed record, in a map entry and in a record
             // nested inside a map entry, as the records are read by separate code paths.
             d["future"] = 1;
             d["write"]["future"] = 2;
             d["map"]["T/S"]["future"] = 3;
             d["meetings"]["M"]["pending"]["future"] = 4;
         },
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Json doc = full;
        row.change(doc);
        if (row.reads) {
            EXPECT_NO_THROW(CalendarFile::fromJson(doc));
        } else {
            EXPECT_THROW(CalendarFile::fromJson(doc), CalendarJsonError);
        }
    }
    // Valid JSON whose top level is not an object fails with the same error as broken or empty
    // text, so callers have one type to catch.
    for (const char* bytes : {"", "[]", "{", "null", "\"calendar\"", "{} trailing"}) {
        SCOPED_TRACE(bytes);
        EXPECT_THROW(CalendarFile::decode(bytes), CalendarJsonError);
    }
}

TEST(CalendarFile, ReadsWhatTheFieldsMean) {
    Json doc = fullDocument().toJson();
    doc["lastAccess"] = "write-only";
    // A present 0 is a real instant, the 2001 starting point, and must not be taken for an absent
    // value.
    doc["focusEnabledAt"] = 0;
    doc["write"].erase("guard");
    doc["write"]["guardQuestion"] = {{"guardId", "G"}};
    // Without the key, created reads as nullopt, which keeps "not recorded" apart from false.
    doc["registered"][0].erase("created");
    doc["future"] = true;
    doc["map"]["T/S"]["future"] = true;
    doc["shown"] = nullptr;
    CalendarFile f = CalendarFile::fromJson(doc);
    EXPECT_EQ(f.lastAccess, CalendarAccess::writeOnly);
    EXPECT_EQ(f.focusEnabledAt, at("2001-01-01T00:00:00Z"));
    EXPECT_EQ(f.write.guardQuestion.has_value(), false);
    EXPECT_EQ(f.registered[0].created, std::nullopt);
    EXPECT_EQ(f.shown, std::nullopt);
    // Unknown keys are gone after the next save.
    Json saved = Json::parse(f.encode());
    EXPECT_FALSE(saved.contains("future"));
    EXPECT_FALSE(saved["map"]["T/S"].contains("future"));
    EXPECT_FALSE(saved["write"].contains("guardQuestion"));
    // The null was read as an absent value, so the next save drops the key and does not write null
    // back.
    EXPECT_FALSE(saved.contains("shown"));

    doc["focusEnabledAt"] = 725760000;
    EXPECT_EQ(CalendarFile::fromJson(doc).focusEnabledAt, at("2024-01-01T00:00:00Z"));

    // Far instants (year 2300 and year 1) are kept and written back.
    for (const char* far : {"2300-01-01T00:00:00Z", "0001-01-01T00:00:00Z"}) {
        // Both years lie outside the range of about 1677 to 2262 that a signed 64-bit count of
        // nanoseconds since 1970 can hold, so a conversion through such a count would break here.
        // Year 1 also gives a negative number of seconds from 2001.
        CalendarFile withFar = CalendarFile::fromJson(doc);
        withFar.focusEnabledAt = at(far);
        EXPECT_EQ(CalendarFile::decode(withFar.encode()).focusEnabledAt, at(far)) << far;
    }
}

TEST(CalendarFile, ProblemCountAbsentAndZeroStayApart) {
    CalendarFile f("HW");
    // A problem may be recorded with no count at all, so the count cannot be inferred from the
    // problem being set.
    f.write.problem = "write-failed";
    EXPECT_EQ(CalendarFile::decode(f.encode()).write.problemCount, std::nullopt);
    f.write.problemCount = 0;
    EXPECT_EQ(CalendarFile::decode(f.encode()).write.problemCount, 0);
}

TEST(CalendarFile, AccessRawValues) {
    const std::pair<CalendarAccess, const char*> rows[] = {
        {CalendarAccess::notAsked, "not-asked"}, {CalendarAccess::asking, "asking"},
        {CalendarAccess::full, "full"},          {CalendarAccess::writeOnly, "write-only"},
        {CalendarAccess::denied, "denied"},      {CalendarAccess::restricted, "restricted"},
    };
    // Checks both directions, so a spelling changed on one side alone is caught before saved
    // documents stop loading.
    for (const auto& [access, raw] : rows) {
        EXPECT_EQ(rawValue(access), raw);
        EXPECT_EQ(calendarAccessFromRaw(raw), access);
    }
    // The C++ spelling of the enumerator is not a stored value; the hyphenated form is required.
    EXPECT_EQ(calendarAccessFromRaw("notAsked"), std::nullopt);
}

TEST(CalendarFile, MeetingEquality) {
    MeetingMutation a{"update", std::nullopt, "s", "e", "OP"};
    // An empty title is not the same as no title, so a and b differ until the title is reset.
    MeetingMutation b{"update", "", "s", "e", "OP"};
    EXPECT_NE(a, b);
    b.title.reset();
    EXPECT_EQ(a, b);

    ManagedMeeting m{"M", "I", "U", "C", "T", "s", "e", 1};
    ManagedMeeting n = m;
    EXPECT_EQ(m, n);
    n.pending = a;
    EXPECT_NE(m, n);
    // b became equal to a once its title was reset, so the two meetings match again: pending
    // mutations compare by value.
    m.pending = b;
    EXPECT_EQ(m, n);
    // With equal pending mutations on both sides, the revision alone now tells the meetings apart.
    n.revision = 2;
    EXPECT_NE(m, n);
}

}  // namespace
}  // namespace tovren

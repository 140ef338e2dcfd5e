/*
 * Pins down how the calendar's value types turn into JSON, come back from it and compare. Encoding
 * omits absent optionals, decoding accepts null or a missing key for them and skips keys it does
 * not know, and a missing or mistyped required key raises CalendarJsonError. Equality is by
 * content, with texts compared by canonical equivalence, and the sameness of two mirrored values
 * does not depend on which timebox they came from.
 */
#include "calendar/engine/CalendarValues.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "calendar/engine/CalendarJson.h"

namespace tovren {
namespace {

Json valueJson(const char* text) { return Json::parse(text); }

TEST(CalendarValues, JsonFormsLeaveAbsentOptionalsOut) {
    MacEvent event{"mac:I",
                   std::nullopt,
                   "C",
                   "A",
                   "2024-05-01T09:00:00Z",
                   "T",
                   "2024-05-01T09:00:00Z",
                   "2024-05-01T10:00:00Z",
                   false,
                   true,
                   false};
    Json encoded = event.toJson();
    // The event has eleven fields; with uid absent ten keys remain. The size check would also
    // catch a uid written as null.
    EXPECT_FALSE(encoded.contains("uid"));
    EXPECT_EQ(encoded.size(), 10u);
    event.uid = "U";
    EXPECT_EQ(event.toJson()["uid"], "U");

    // The fields after "from" are left out and stay empty. Comparing the whole object proves that
    // none of them appears in the output, not even as null.
    MirrorChange removed{"STATE", 4, "T/S", "T", "S", "removed", MirrorTime{"a", "b"}};
    EXPECT_EQ(removed.toJson(),
              valueJson(R"({"stateId":"STATE","seq":4,"key":"T/S","taskId":"T","sessionUid":"S",
                                      "kind":"removed","from":{"start":"a","end":"b"}})"));

    MirrorValues values("s", "e", "t", "busy");
    EXPECT_EQ(values.toJson(), valueJson(R"({"start":"s","end":"e","title":"t","availability":"busy"})"));
    // Zero is a real reminder and must be written; testing the number for truth instead of testing
    // for a value would drop it.
    values.reminderMin = 0;
    EXPECT_EQ(values.toJson()["reminderMin"], 0);

    MacCalendar calendar{"id", "Work", "iCloud", "SRC", "icloud", "#1A2B3C", true, false, false};
    EXPECT_EQ(calendar.toJson(),
              valueJson(R"({"id":"id","title":"Work","account":"iCloud","accountId":"SRC",
                                       "kind":"icloud","color":"#1A2B3C","writable":true,"shown":false,
                                       "tovren":false})"));
}

TEST(CalendarValues, DecodingReadsNullAsAbsentAndIgnoresUnknownKeys) {
    MacEvent event =
        MacEvent::fromJson(valueJson(R"({"id":"mac:I","uid":null,"calendarId":"C","accountId":"A",
        "occurrence":"o","title":"t","start":"s","end":"e","allDay":false,"busy":true,"recurring":false,"x":1})"));
    EXPECT_EQ(event.uid, std::nullopt);

    MacCalendar calendar =
        MacCalendar::fromJson(valueJson(R"({"id":"i","title":"t","account":"a","accountId":"s",
        "kind":"local","color":"#000000","writable":true,"shown":true,"tovren":true,"extra":[1,2]})"));
    EXPECT_TRUE(calendar.tovren);

    SourceRef ref = SourceRef::fromJson(valueJson(R"({"itemId":"I","calendarId":"C","accountId":"A",
        "occurrence":"2024-05-01T09:00:00Z","recurring":true})"));
    // Here the uid key is missing altogether, whereas the event above had it as null; both read as
    // no value.
    EXPECT_EQ(ref.uid, std::nullopt);
    EXPECT_EQ(SourceRef::fromJson(ref.toJson()), ref);

    // Fills the optional fields too, so the round trip would notice one that is encoded but not
    // read back, or the reverse.
    MirrorChange moved{"S", 1,   "T/S", "T",  "S", "moved", MirrorTime{"a", "b"},
                       "c", "d", "old", "new"};
    EXPECT_EQ(MirrorChange::fromJson(moved.toJson()), moved);
    TimeboxItem item{"T/S", "T", "S", "Write", "a", "b"};
    EXPECT_EQ(TimeboxItem::fromJson(item.toJson()), item);
}

TEST(CalendarValues, DecodingRefusesMissingOrMistypedKeys) {
    const char* calendar = R"({"id":"i","title":"t","account":"a","accountId":"s","kind":"local",
                               "color":"#000000","writable":true,"shown":true})";
    EXPECT_THROW(MacCalendar::fromJson(valueJson(calendar)), CalendarJsonError);  // no "tovren"
    // Availability is required, so null counts as missing here, unlike the null uid above.
    EXPECT_THROW(
        MirrorValues::fromJson(valueJson(R"({"start":"s","end":"e","title":"t","availability":null})")),
        CalendarJsonError);
    EXPECT_THROW(
        MirrorValues::fromJson(valueJson(R"({"start":"s","end":"e","title":"t","availability":"busy",
                                              "reminderMin":"5"})")),
        CalendarJsonError);
    // A fraction is refused, not cut down to 1.
    EXPECT_THROW(
        MirrorValues::fromJson(valueJson(R"({"start":"s","end":"e","title":"t","availability":"busy",
                                              "reminderMin":1.5})")),
        CalendarJsonError);
    // The nested time is checked as strictly as its parent: "from" without "end" fails the whole
    // change.
    EXPECT_THROW(
        MirrorChange::fromJson(valueJson(R"({"stateId":"S","seq":1,"key":"k","taskId":"t","sessionUid":"s",
                                              "kind":"moved","from":{"start":"a"}})")),
        CalendarJsonError);
    EXPECT_THROW(TimeboxItem::fromJson(valueJson(R"(["T/S"])")), CalendarJsonError);
    // The 0 for "allDay" is a number and is not taken for false.
    EXPECT_THROW(
        MacEvent::fromJson(valueJson(R"({"id":"mac:I","calendarId":"C","accountId":"A","occurrence":"o",
        "title":"t","start":"s","end":"e","allDay":0,"busy":true,"recurring":false})")),
        CalendarJsonError);
}

TEST(CalendarValues, Equality) {
    MirrorValues a("s", "e", "t", "busy");
    MirrorValues b = a;
    // No reminder and a reminder of zero minutes are different values.
    b.reminderMin = 0;
    EXPECT_NE(a, b);
    a.reminderMin = 0;
    EXPECT_EQ(a, b);

    // The item's key and identifiers play no part.
    TimeboxItem first{"T1/S1", "T1", "S1", "Write", "a", "b"};
    TimeboxItem second{"T2/S2", "T2", "S2", "Write", "a", "b"};
    EXPECT_EQ(MirrorValues(first, "free", 5), MirrorValues(second, "free", 5));
    EXPECT_EQ(MirrorValues(first, "free", 5), MirrorValues("a", "b", "Write", "free", 5));

    // Canonically equivalent texts are equal; different texts are not.
    EXPECT_EQ((MirrorTime{"caf\xC3\xA9", "x"}), (MirrorTime{"cafe\xCC\x81", "x"}));
    // Normalizing joins two spellings of the same accented letter, but the accent itself still
    // counts.
    EXPECT_NE((MirrorTime{"cafe", "x"}), (MirrorTime{"caf\xC3\xA9", "x"}));

    MirrorChange change{"S", 1, "k", "t", "s", "moved", MirrorTime{"a", "b"}};
    MirrorChange other = change;
    // Differs only inside the nested time, so equality has to descend into it.
    other.from.end = "c";
    EXPECT_NE(change, other);
    other = change;
    // An empty title differs from an absent one, which is how a change without a title is held.
    other.title = "";
    EXPECT_NE(change, other);
}

}  // namespace
}  // namespace tovren

/*
 * Checks the two translations in GoogleEventShape with plain JSON and no network. normalize turns
 * a Google event into the calendar's own form or leaves it out, and body turns an own event into a
 * Google request or refuses it. The tests share one pattern: a bad optional field is dropped or
 * replaced by a default, while a missing essential makes the whole result empty.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "calendar/google/GoogleEventShape.h"

namespace tovren::google {
namespace {

// An event that was left out becomes JSON null, so a comparison with the expected value fails
// cleanly instead of reading an empty optional.
Json normalized(const char* event, std::optional<std::string> calendar = "cal") {
    auto out = GoogleEventShape::normalize(Json::parse(event), calendar);
    return out ? *out : Json();
}

TEST(GoogleEventShape, LeavesOutCancelledAndIdlessEvents) {
    EXPECT_FALSE(GoogleEventShape::normalize(
        Json::parse(R"({"id":"a","status":"cancelled","summary":"x"})"), "c"));
    // An id of the wrong type counts as no id.
    EXPECT_FALSE(GoogleEventShape::normalize(Json::parse(R"({"id":5})"), "c"));
    EXPECT_FALSE(GoogleEventShape::normalize(Json::parse(R"({"summary":"x"})"), "c"));
}

TEST(GoogleEventShape, NormalizesTimedAndAllDayEvents) {
    // Times stay as Google sent them, offset included; the conversion to UTC belongs to body.
    EXPECT_EQ(normalized(
                  R"({"id":"a","summary":"Standup","start":{"dateTime":"2024-05-01T10:00:00+02:00"},
                           "end":{"dateTime":"2024-05-01T10:15:00+02:00"},"htmlLink":"https://x/e","iCalUID":"u@x"})"),
              Json::parse(R"({"id":"a","title":"Standup","start":"2024-05-01T10:00:00+02:00",
                             "end":"2024-05-01T10:15:00+02:00","allDay":false,"source":"google","busy":true,
                             "calendarId":"cal","htmlLink":"https://x/e","uid":"u@x"})"));
    // An all-day event gets midnight without a zone, and its end remains the day after. The empty
    // calendar id leaves "calendarId" out. The expected text needs the j delimiter because "(no
    // title)" contains the sequence that would end a plain raw string.
    EXPECT_EQ(
        normalized(R"({"id":"b","start":{"date":"2024-05-01"},"end":{"date":"2024-05-02"}})", ""),
        Json::parse(R"j({"id":"b","title":"(no title)","start":"2024-05-01T00:00:00",
                             "end":"2024-05-02T00:00:00","allDay":true,"source":"google","busy":true})j"));
    // "dateTime" present with a non-text value: not all-day, and no moment.
    const Json odd = normalized(R"({"id":"c","summary":"","start":{"dateTime":5},"end":{}})");
    EXPECT_EQ(odd["allDay"], false);
    EXPECT_EQ(odd["start"], "");
    EXPECT_EQ(odd["title"], "");
    // Without a start there is no "dateTime" key, and its absence alone makes an event all-day.
    EXPECT_EQ(normalized(R"({"id":"d"})")["allDay"], true);
}

// An event is free when it is transparent or when the user declined it. Another attendee's refusal
// does not count, "self" must be a real boolean, and one entry that is not an object makes the
// whole attendee list ignored, so the last case stays busy.
TEST(GoogleEventShape, BusyFollowsTransparencyAndOwnResponse) {
    struct Case {
        const char* event;
        bool busy;
    } cases[] = {
        {R"({"id":"a","transparency":"transparent"})", false},
        {R"({"id":"a","transparency":"opaque"})", true},
        {R"({"id":"a","attendees":[{"self":true,"responseStatus":"declined"}]})", false},
        {R"({"id":"a","attendees":[{"responseStatus":"declined"},{"self":true,"responseStatus":"accepted"}]})",
         true},
        {R"({"id":"a","attendees":[{"self":"true","responseStatus":"declined"}]})", true},
        {R"({"id":"a","attendees":[{"self":true,"responseStatus":"declined"}, 4]})", true},
    };
    for (const auto& c : cases) EXPECT_EQ(normalized(c.event)["busy"], c.busy) << c.event;
}

TEST(GoogleEventShape, RecurringInstancesCarryTheirOccurrence) {
    const Json byDate = normalized(
        R"({"id":"a","recurringEventId":"r","originalStartTime":{"date":"2024-05-01"}})");
    EXPECT_EQ(byDate["recurring"], true);
    EXPECT_EQ(byDate["occurrence"], "2024-05-01");
    // With both forms present, "dateTime" wins over "date".
    const Json byTime = normalized(
        R"({"id":"a","recurringEventId":"r","originalStartTime":{"dateTime":"2024-05-01T08:00:00Z","date":"x"}})");
    EXPECT_EQ(byTime["occurrence"], "2024-05-01T08:00:00Z");
    // A series id that is not text makes the event a single one; a series without an original
    // start is covered by the next check.
    const Json single = normalized(R"({"id":"a","recurringEventId":5})");
    EXPECT_FALSE(single.contains("recurring"));
    EXPECT_FALSE(normalized(R"({"id":"a","recurringEventId":"r"})").contains("occurrence"));
}

// 10:00 at +02:00 becomes 08:00 UTC, milliseconds are written even when zero, and an empty title
// is accepted. The zone passed in is used because the event names none.
TEST(GoogleEventShape, BodyRendersInstantsInUtcWithAZone) {
    const auto out = GoogleEventShape::body(
        Json::parse(
            R"({"title":"","start":"2024-05-01T10:00:00+02:00","end":"2024-05-01T11:00:00.250+02:00"})"),
        "Fallback/Zone");
    ASSERT_TRUE(out);
    EXPECT_EQ(
        *out,
        Json::parse(
            R"({"summary":"","start":{"dateTime":"2024-05-01T08:00:00.000Z","timeZone":"Fallback/Zone"},
                                   "end":{"dateTime":"2024-05-01T09:00:00.250Z","timeZone":"Fallback/Zone"}})"));

    // Reads the zone from the end, so the fallback is checked there as well as on the start above.
    // A name that is unknown, 65 characters long, empty or not text gives the fallback and does
    // not refuse the event.
    auto zoneOf = [](Json zone) {
        Json event = Json::parse(
            R"({"title":"t","start":"2024-05-01T10:00:00Z","end":"2024-05-01T11:00:00Z"})");
        event["timeZone"] = zone;
        return (*GoogleEventShape::body(event, "UTC"))["end"]["timeZone"];
    };
    EXPECT_EQ(zoneOf("Europe/Berlin"), "Europe/Berlin");
    EXPECT_EQ(zoneOf("Mars/Base"), "UTC");
    EXPECT_EQ(zoneOf(std::string(65, 'A')), "UTC");
    EXPECT_EQ(zoneOf(""), "UTC");
    EXPECT_EQ(zoneOf(5), "UTC");
}

TEST(GoogleEventShape, BodyOptionalFields) {
    // Adds one field to a valid event, so the result can be dereferenced: a bad optional value
    // removes its own field and nothing else.
    auto bodyWith = [](const char* key, Json value) {
        Json event = Json::parse(
            R"({"title":"t","start":"2024-05-01T10:00:00Z","end":"2024-05-01T11:00:00Z"})");
        event[key] = value;
        return *GoogleEventShape::body(event, "UTC");
    };
    EXPECT_EQ(bodyWith("availability", "free")["transparency"], "transparent");
    EXPECT_EQ(bodyWith("availability", "busy")["transparency"], "opaque");
    EXPECT_FALSE(bodyWith("availability", "tentative").contains("transparency"));
    EXPECT_EQ(bodyWith("privacy", "private")["visibility"], "private");
    EXPECT_FALSE(bodyWith("privacy", "confidential").contains("visibility"));
    // Zero means no reminder. The empty list has to come with "useDefault" false, or the
    // calendar's default reminders would apply.
    EXPECT_EQ(bodyWith("reminderMin", 0)["reminders"],
              Json::parse(R"({"useDefault":false,"overrides":[]})"));
    EXPECT_EQ(bodyWith("reminderMin", 10)["reminders"],
              Json::parse(R"({"useDefault":false,"overrides":[{"method":"popup","minutes":10}]})"));
    for (Json bad : {Json(true), Json(-1), Json("10")})
        EXPECT_FALSE(bodyWith("reminderMin", bad).contains("reminders")) << bad.dump();
}

// A title must be present as text, and both times must be full instants with a zone or offset; a
// local time or a bare date is refused.
TEST(GoogleEventShape, BodyRefusesUnusableEvents) {
    for (const char* event : {
             R"({})",
             R"({"start":"2024-05-01T10:00:00Z","end":"2024-05-01T11:00:00Z"})",
             R"({"title":5,"start":"2024-05-01T10:00:00Z","end":"2024-05-01T11:00:00Z"})",
             R"({"title":"t","start":"2024-05-01T10:00:00","end":"2024-05-01T11:00:00Z"})",
             R"({"title":"t","start":"2024-05-01T10:00:00Z"})",
             R"({"title":"t","start":"2024-05-01T10:00:00Z","end":"2024-05-01"})",
         })
        EXPECT_FALSE(GoogleEventShape::body(Json::parse(event), "UTC")) << event;
    // An end before the start is Google's to judge.
    EXPECT_TRUE(GoogleEventShape::body(
        Json::parse(R"({"title":"t","start":"2024-05-01T10:00:00Z","end":"2024-05-01T09:00:00Z"})"),
        "UTC"));
    // Without an offset the text names no definite instant, so there is no number to return.
    EXPECT_EQ(GoogleEventShape::utcMillis("2024-05-01T10:00:00"), std::nullopt);
}

}  // namespace
}  // namespace tovren::google

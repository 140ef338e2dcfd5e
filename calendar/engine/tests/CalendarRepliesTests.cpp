/*
 * Pins the JSON form of the replies for the write settings, the calendar state and the events.
 * Each type is encoded and compared with literal JSON or single keys, then decoded and encoded
 * again to show that nothing in the JSON is lost. Input with a missing field, a wrong type or an
 * unknown access word must throw CalendarJsonError instead of falling back to a default.
 */
#include "calendar/engine/CalendarReplies.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "calendar/engine/CalendarJson.h"

namespace tovren {
namespace {

Json replyJson(const char* text) { return Json::parse(text); }

// Fills in more than the page may see: the source id, the earlier calendar's source and map, and
// the guard's keys, epoch and last two numbers. The exact comparison fails if one of them leaks
// into the view.
CalendarWrite fullWrite() {
    CalendarWrite w;
    w.on = true;
    w.account = "local";
    w.calendarId = "CAL";
    w.sourceId = "SRC";
    w.problem = "mass-delete";
    w.problemCount = 3;
    w.previous = PreviousCalendar{
        "OLD", "icloud", "SRC2", {}, std::map<std::string, std::string>{{"k", "u"}}};
    w.guardQuestion = DeleteGuard{"G", 3, {"a/b"}, "EPOCH", 5, 2};
    return w;
}

TEST(CalendarReplies, WriteViewShowsOnlyWhatThePageNeeds) {
    // Unset optionals leave their key out altogether; they are not written as null.
    EXPECT_EQ(WriteView(CalendarWrite(), std::nullopt).toJson(), replyJson(R"({"on":false})"));

    WriteView view(fullWrite(), std::vector<std::string>{"X/Y"});
    EXPECT_EQ(view.toJson(),
              replyJson(R"({"on":true,"account":"local","calendarId":"CAL","problem":"mass-delete",
                                   "problemCount":3,"previous":{"calendarId":"OLD","account":"icloud"},
                                   "guard":{"guardId":"G","count":3},"leftForeignKeys":["X/Y"]})"));

    // An empty list is not the same as an unset one: it keeps its key and is written as [].
    view.foreign = std::vector<ForeignMark>{};
    EXPECT_EQ(view.toJson()["foreign"], Json::array());
}

TEST(CalendarReplies, WriteViewDecoding) {
    EXPECT_THROW(WriteView::fromJson(replyJson(R"({"account":"local"})")), CalendarJsonError);
    // Only "on" is required. A null counts as absent, and the unknown key "x" is ignored.
    WriteView only = WriteView::fromJson(replyJson(R"({"on":true,"previous":null,"x":1})"));
    EXPECT_TRUE(only.on);
    EXPECT_FALSE(only.account || only.calendarId || only.problem || only.problemCount ||
                 only.previous || only.guardQuestion || only.foreign || only.leftForeignKeys);
    // The round trip is compared as JSON, because the view has already dropped part of the
    // CalendarWrite it was built from.
    Json full = WriteView(fullWrite(), std::vector<std::string>{"X/Y"}).toJson();
    EXPECT_EQ(WriteView::fromJson(full).toJson(), full);
    EXPECT_THROW(WriteView::fromJson(replyJson(R"({"on":true,"guard":{"guardId":"G"}})")),
                 CalendarJsonError);
}

TEST(CalendarReplies, CalendarStateAlwaysListsAndWritesItsInstantAsText) {
    CalendarState state;
    state.epoch = "E";
    state.defaultWrite = "pending";
    state.stateId = "S";
    Json encoded = state.toJson();
    // Lists are written even when empty, while the unset focusEnabledAt has no key.
    EXPECT_EQ(encoded,
              replyJson(R"({"access":"not-asked","accessGen":0,"epoch":"E","calendars":[],"accounts":[],
                             "write":{"on":false},"focusEvents":false,"defaultWrite":"pending","rev":0,
                             "stateId":"S","changeSeq":0,"ackedSeq":0,"meetings":[]})"));

    state.access = CalendarAccess::full;
    // The .900 is lost in the text, so the decoded instant differs from this one; that is why the
    // states are compared through their JSON.
    state.focusEnabledAt = *iso8601::parse("2024-01-01T10:20:30.900Z");
    state.calendars = {
        MacCalendar{"C", "Work", "iCloud", "SRC", "icloud", "#FF0000", true, true, true}};
    state.accounts = {"icloud", "local"};
    state.meetings = {ManagedMeeting{"M", "I", "U", "C", "T", "s", "e", 1}};
    encoded = state.toJson();
    EXPECT_EQ(encoded["focusEnabledAt"], "2024-01-01T10:20:30Z");
    EXPECT_EQ(encoded["access"], "full");

    CalendarState back = CalendarState::fromJson(encoded);
    EXPECT_EQ(back.toJson(), encoded);
    EXPECT_EQ(back.meetings, state.meetings);
    EXPECT_EQ(back.calendars, state.calendars);

    encoded["focusEnabledAt"] = 725760000;
    EXPECT_THROW(CalendarState::fromJson(encoded), CalendarJsonError);
    // The bad number has to go first, or it would cause the next throw and hide whether "granted"
    // is refused.
    encoded.erase("focusEnabledAt");
    encoded["access"] = "granted";
    EXPECT_THROW(CalendarState::fromJson(encoded), CalendarJsonError);
}

TEST(CalendarReplies, EventsReply) {
    EventsReply reply;
    reply.events = {
        MacEvent{"mac:I", std::nullopt, "C", "A", "o", "t", "s", "e", false, true, false}};
    reply.complete = false;
    reply.calendarsRead = {"C"};
    reply.generation = 7;
    reply.accessGen = 2;
    Json encoded = reply.toJson();
    EXPECT_EQ(encoded["generation"], 7);
    EXPECT_EQ(encoded["complete"], false);
    EXPECT_EQ(EventsReply::fromJson(encoded).toJson(), encoded);
    // One event without a required field makes the whole reply fail; the event is not skipped.
    encoded["events"][0].erase("busy");
    EXPECT_THROW(EventsReply::fromJson(encoded), CalendarJsonError);
}

}  // namespace
}  // namespace tovren

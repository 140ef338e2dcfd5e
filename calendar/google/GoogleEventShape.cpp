/*
 * Converts events in both directions between Google's JSON and the page's. normalize is lenient:
 * beyond the cancelled and id checks, a missing or mistyped field becomes a default or is left
 * out. body is strict about title, start and end, and returns nothing unless all three can be
 * used. Both build a fresh object and leave their input untouched.
 */
#include "calendar/google/GoogleEventShape.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "support/JsonFields.h"
#include "support/Text.h"
#include "support/ZonedCalendar.h"

namespace tovren::google::GoogleEventShape {
namespace {

// Falls back to one shared empty object, so callers can look up keys without a null check. The
// result may refer into `object`, which must outlive it.
const Json& mapMember(const Json& object, std::string_view key) {
    static const Json empty = Json::object();
    const Json* value = json::member(object, key);
    return value && value->is_object() ? *value : empty;
}

// "dateTime" as it is, else "date" + "T00:00:00", else "".
std::string moment(const Json& map) {
    if (auto dateTime = json::stringMember(map, "dateTime")) return *dateTime;
    if (auto date = json::stringMember(map, "date")) return *date + "T00:00:00";
    return "";
}

// The first attendee marked self decides, and a missing responseStatus counts as not declined. A
// single entry that is not an object makes the whole list count as not declined.
bool ownResponseDeclined(const Json& event) {
    const Json* attendees = json::member(event, "attendees");
    if (!attendees || !attendees->is_array()) return false;
    for (const Json& entry : *attendees)
        if (!entry.is_object()) return false;
    for (const Json& entry : *attendees) {
        const Json* self = json::member(entry, "self");
        if (self && json::asBool(*self) == true)
            return json::stringMember(entry, "responseStatus") == "declined";
    }
    return false;
}

}  // namespace

std::optional<SystemTime> parse(std::string_view text) { return iso8601::parse(text); }

// Offsets are folded into UTC: "2024-05-01T10:00:00+02:00" becomes "2024-05-01T08:00:00.000Z".
std::optional<std::string> utcMillis(std::string_view text) {
    const auto at = parse(text);
    if (!at) return std::nullopt;
    return iso8601::formatFractional(*at);
}

std::optional<std::string> validTimeZone(const Json* value) {
    if (!value) return std::nullopt;
    const auto text = json::asString(*value);
    // The length limit is checked first, so overlong text never reaches the zone lookup.
    if (!text || text->empty() || text::characterCount(*text) > 64) return std::nullopt;
    if (!zoned::isKnownZone(*text)) return std::nullopt;
    return text;
}

std::optional<Json> normalize(const Json& event, const std::optional<std::string>& calendarId) {
    if (json::stringMember(event, "status") == "cancelled") return std::nullopt;
    const auto id = json::stringMember(event, "id");
    if (!id) return std::nullopt;
    const Json& start = mapMember(event, "start");
    const Json& end = mapMember(event, "end");
    const bool declined = ownResponseDeclined(event);

    Json out = Json::object();
    out["id"] = *id;
    out["title"] = json::stringMember(event, "summary").value_or("(no title)");
    out["start"] = moment(start);
    out["end"] = moment(end);
    // An all-day event carries "date" instead of "dateTime": "2024-05-01" gives the start
    // "2024-05-01T00:00:00" with allDay true.
    out["allDay"] = !start.contains("dateTime");
    out["source"] = "google";
    // An event blocks time unless it is marked transparent or the user has declined it; a missing
    // transparency counts as busy.
    out["busy"] = !(json::stringMember(event, "transparency") == "transparent" || declined);
    if (calendarId && !calendarId->empty()) out["calendarId"] = *calendarId;
    if (auto link = json::stringMember(event, "htmlLink")) out["htmlLink"] = *link;
    if (auto uid = json::stringMember(event, "iCalUID")) out["uid"] = *uid;
    // "occurrence" is the slot the series originally gave this instance, so it stays the same when
    // the instance is moved. Unlike start and end, a bare date is kept here without a time part.
    if (json::stringMember(event, "recurringEventId")) {
        out["recurring"] = true;
        const Json& original = mapMember(event, "originalStartTime");
        if (auto dateTime = json::stringMember(original, "dateTime"))
            out["occurrence"] = *dateTime;
        else if (auto date = json::stringMember(original, "date"))
            out["occurrence"] = *date;
    }
    return out;
}

std::optional<Json> body(const Json& event, const std::string& fallbackZone) {
    if (!event.is_object() || event.empty()) return std::nullopt;
    const auto title = json::stringMember(event, "title");
    const auto startText = json::stringMember(event, "start");
    if (!title || !startText) return std::nullopt;
    const auto start = utcMillis(*startText);
    if (!start) return std::nullopt;
    const auto endText = json::stringMember(event, "end");
    if (!endText) return std::nullopt;
    const auto end = utcMillis(*endText);
    if (!end) return std::nullopt;
    // An unusable zone does not reject the event, the fallback replaces it. The fallback is not
    // checked here, so the caller must pass a valid zone name.
    const std::string zone = validTimeZone(json::member(event, "timeZone")).value_or(fallbackZone);

    Json out = Json::object();
    out["summary"] = *title;
    // The instant is already fixed by the UTC text; the zone travels beside it as a separate
    // field.
    out["start"] = Json{{"dateTime", *start}, {"timeZone", zone}};
    out["end"] = Json{{"dateTime", *end}, {"timeZone", zone}};
    // Any other availability leaves the key out instead of guessing a value.
    if (auto availability = json::stringMember(event, "availability")) {
        if (*availability == "free") out["transparency"] = "transparent";
        if (*availability == "busy") out["transparency"] = "opaque";
    }
    if (auto privacy = json::stringMember(event, "privacy"))
        if (*privacy == "private" || *privacy == "public") out["visibility"] = *privacy;
    // Zero means no reminder at all: the defaults are switched off and the override list stays
    // empty. With 10, the list holds one popup at 10 minutes. Negative, non-finite or non-numeric
    // values leave "reminders" out. The original JSON value is passed on, so an integer stays an
    // integer.
    if (const Json* reminder = json::member(event, "reminderMin")) {
        const auto minutes = json::asNumber(*reminder);
        if (minutes && std::isfinite(*minutes) && *minutes >= 0) {
            Json overrides = Json::array();
            if (*minutes > 0)
                overrides.push_back(Json{{"method", "popup"}, {"minutes", *reminder}});
            out["reminders"] = Json{{"useDefault", false}, {"overrides", overrides}};
        }
    }
    return out;
}

}  // namespace tovren::google::GoogleEventShape

/*
 * Turns one JSON message from the page into a typed command, or throws. BridgeCommand::parse
 * settles the version and the operation, compares the body's keys with that operation's list, and
 * then reads the fields into a local command. The field readers throw on the null pointer that
 * stands for a missing key, so a lookup can be passed straight in. Items, windows and sessions get
 * the same key check from their own helpers. Nothing is shared between calls, and a throw halfway
 * discards what was read so far.
 */
#include "blocker/desktop/BridgeCommand.h"

#include <cmath>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string_view>

#include "blocker/core/BlockerDate.h"
#include "support/Iso8601.h"
#include "support/Json.h"
#include "support/Utf16.h"

namespace tovren {
namespace {

using Keys = std::initializer_list<std::string_view>;

bool listed(Keys keys, const std::string& key) {
    for (const auto k : keys) {
        if (k == key) return true;
    }
    return false;
}

// Every required key present, every present key required or optional.
void checkKeys(const Json& object, Keys required, Keys optional = {}) {
    // Has to come first: items() also walks an array and gives its indexes as keys.
    if (!object.is_object()) throw BridgeCommand::Invalid();
    for (const auto key : required) {
        if (!json::member(object, key)) throw BridgeCommand::Invalid();
    }
    // Catches what the first loop cannot: an item with id, name and one extra key passes the
    // required test and fails here.
    for (const auto& [key, value] : object.items()) {
        if (!listed(required, key) && !listed(optional, key)) throw BridgeCommand::Invalid();
    }
}

// The limit is inclusive: with max 7, seven elements pass and eight throw. The result refers into
// the message itself, so it is valid only as long as the parsed body is.
const Json& array(const Json* value, std::size_t max) {
    if (!value || !value->is_array() || value->size() > max) throw BridgeCommand::Invalid();
    return *value;
}

BlockItem blockItem(const Json& element) {
    checkKeys(element, {"id", "name"});
    BlockItem item;
    item.id = BridgeCommand::string(json::member(element, "id"), 260);
    item.name = BridgeCommand::string(json::member(element, "name"), 200);
    return item;
}

BlockWindow blockWindow(const Json& element) {
    checkKeys(element, {"id", "days", "start", "end"});
    const Json& days = array(json::member(element, "days"), 7);
    BlockWindow window;
    window.id = BridgeCommand::string(json::member(element, "id"), 64);
    for (const Json& day : days) window.days.push_back(BridgeCommand::integer(&day));
    window.start = BridgeCommand::integer(json::member(element, "start"));
    window.end = BridgeCommand::integer(json::member(element, "end"));
    return window;
}

SessionSnapshot snapshot(const Json* value) {
    if (!value) throw BridgeCommand::Invalid();
    const Json& object = *value;
    checkKeys(
        object,
        {"sessionId", "rev", "mode", "phase", "taskTitle", "startAt", "endsAt", "remainingSec"},
        {"pausedAt", "serverOffsetMs", "workIntervals"});
    SessionSnapshot s;
    // A text above 8 units throws inside string; a short unknown word gives an empty result, which
    // is refused once both words are read.
    const auto mode =
        SessionSnapshot::modeFromText(BridgeCommand::string(json::member(object, "mode"), 8));
    const auto phase =
        SessionSnapshot::phaseFromText(BridgeCommand::string(json::member(object, "phase"), 8));
    if (!mode || !phase) throw BridgeCommand::Invalid();
    s.mode = *mode;
    s.phase = *phase;
    // A missing key leaves the field as SessionSnapshot made it, while an empty array still
    // assigns an empty list.
    if (const Json* intervals = json::member(object, "workIntervals")) {
        std::vector<WorkInterval> list;
        for (const Json& element : array(intervals, 64)) {
            checkKeys(element, {"start", "end"});
            list.push_back({BridgeCommand::date(json::member(element, "start")),
                            BridgeCommand::date(json::member(element, "end"))});
        }
        s.workIntervals = std::move(list);
    }
    s.sessionId = BridgeCommand::string(json::member(object, "sessionId"), 200);
    s.rev = BridgeCommand::integer(json::member(object, "rev"));
    s.taskTitle = BridgeCommand::string(json::member(object, "taskTitle"), 200);
    s.startAt = BridgeCommand::date(json::member(object, "startAt"));
    s.endsAt = BridgeCommand::date(json::member(object, "endsAt"));
    s.remainingSec = BridgeCommand::number(json::member(object, "remainingSec"));
    if (const Json* pausedAt = json::member(object, "pausedAt"))
        s.pausedAt = BridgeCommand::date(pausedAt);
    if (const Json* offset = json::member(object, "serverOffsetMs"))
        s.serverOffsetMs = BridgeCommand::number(offset);
    // Runs once the fields are filled in; its own exception passes through parse unchanged.
    s.validate();
    return s;
}

}  // namespace

double BridgeCommand::number(const Json* value) {
    // Booleans are turned away before the conversion, so true can never pass as 1.
    if (!value || value->is_boolean()) throw Invalid();
    const auto number = json::asNumber(*value);
    if (!number || !std::isfinite(*number)) throw Invalid();
    return *number;
}

std::int64_t BridgeCommand::integer(const Json* value) {
    const double n = number(value);
    // 2.0 passes as 2, 2.5 fails the rounding test, and 1e12 itself is already too large. The
    // bound also keeps the cast within the 64-bit range, and below it a double holds whole numbers
    // exactly.
    if (std::round(n) != n || std::fabs(n) >= 1e12) throw Invalid();
    return static_cast<std::int64_t>(n);
}

std::string BridgeCommand::string(const Json* value, std::size_t maxUnits) {
    if (!value || !value->is_string()) throw Invalid();
    std::string text = value->get<std::string>();
    // A character outside the Basic Multilingual Plane counts as two units, so 100 such emoji fill
    // a limit of 200 although they take 400 bytes in UTF-8.
    if (text::utf16Length(text) > maxUnits) throw Invalid();
    return text;
}

bool BridgeCommand::boolean(const Json* value) {
    if (!value || !value->is_boolean()) throw Invalid();
    return value->get<bool>();
}

double BridgeCommand::date(const Json* value) {
    const std::string text = string(value, 40);
    auto parsed = iso8601::parseFractional(text);
    // Tried only when the fractional form did not match; a text that neither parser accepts
    // throws.
    if (!parsed) parsed = iso8601::parseWholeSeconds(text);
    if (!parsed) throw Invalid();
    // The parsed count is in microseconds, so 1,500,000 gives 1.5 s.
    const double unixSeconds =
        static_cast<double>(parsed->time_since_epoch().count()) / 1'000'000.0;
    return blockerDateFromUnixSeconds(unixSeconds);
}

BridgeCommand BridgeCommand::parse(const Json& body) {
    if (!body.is_object()) throw Invalid();
    // Goes through integer, so 1 and 1.0 both pass, while true and a quoted 1 throw.
    if (integer(json::member(body, "v")) != 1) throw Invalid();
    const Json* opValue = json::member(body, "op");
    if (!opValue || !opValue->is_string()) throw Invalid();
    const std::string op = opValue->get<std::string>();
    // Gives a pointer into body, or null for a missing key. The commands keep their own copies, so
    // they may outlive the message.
    const auto field = [&](std::string_view key) { return json::member(body, key); };

    if (op == "getState" || op == "scanApps" || op == "getList" || op == "openLoginItems") {
        checkKeys(body, {"v", "op"});
        if (op == "getState") return {GetState{}};
        if (op == "scanApps") return {ScanApps{}};
        if (op == "getList") return {GetList{}};
        return {OpenLoginItems{}};
    }
    if (op == "setTimeFormat") {
        checkKeys(body, {"v", "op", "timeFormat"});
        const auto format = BlockerTimeFormat::fromRawValue(string(field("timeFormat"), 3));
        if (!format) throw Invalid();
        return {SetTimeFormat{*format}};
    }
    if (op == "setList") {
        checkKeys(body, {"v", "op", "on", "items", "expectRev"}, {"windows"});
        SetList command;
        for (const Json& element : array(field("items"), BlockList::maxItems))
            command.items.push_back(blockItem(element));
        // An absent key leaves the optional unset, while an empty array sets it to a list with
        // nothing in it, so the receiver can tell the two apart.
        if (const Json* windows = field("windows")) {
            std::vector<BlockWindow> list;
            for (const Json& element : array(windows, BlockList::maxWindows))
                list.push_back(blockWindow(element));
            command.windows = std::move(list);
        }
        command.on = boolean(field("on"));
        command.expectRev = integer(field("expectRev"));
        return {std::move(command)};
    }
    if (op == "setOpenAtLogin") {
        checkKeys(body, {"v", "op", "on"});
        return {SetOpenAtLogin{boolean(field("on"))}};
    }
    if (op == "requestPermission") {
        checkKeys(body, {"v", "op", "browser"});
        const auto browser = SupportedBrowser::fromRawValue(string(field("browser"), 16));
        if (!browser) throw Invalid();
        return {RequestPermission{*browser}};
    }
    if (op == "sync") {
        checkKeys(body, {"v", "op", "session"});
        return {Sync{snapshot(field("session"))}};
    }
    if (op == "arm") {
        checkKeys(body, {"v", "op", "sessionId", "armToken"});
        Arm command;
        command.sessionId = string(field("sessionId"), 200);
        command.token = string(field("armToken"), 64);
        return {std::move(command)};
    }
    // Both operations carry the same single field, so it is read once and the name picks the type
    // afterwards.
    if (op == "release" || op == "clearPendingExit") {
        checkKeys(body, {"v", "op", "sessionId"});
        std::string id = string(field("sessionId"), 200);
        if (op == "release") return {Release{std::move(id)}};
        return {ClearPendingExit{std::move(id)}};
    }
    // A name that matched none of the branches ends here; the comparison is exact, including case.
    throw Invalid();
}

}  // namespace tovren

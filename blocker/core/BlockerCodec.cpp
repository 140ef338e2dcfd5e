/*
 * Converts the stored blocker state to and from its JSON document and decides what happens to
 * stored bytes on load. Encoding builds the tree from small functions, one per record. Decoding
 * mirrors them with field readers that throw JsonFieldError, which decodeJson turns into nullopt,
 * so one bad nested field rejects the whole document. Loading looks at the schema number first:
 * the current schema is decoded, schema 1 is migrated, and other documents are copied aside
 * through the data store. Work on the files that failed travels back in Loaded, for the caller to
 * finish before its next save.
 */
#include "blocker/core/BlockerCodec.h"

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "blocker/core/BlockerDataStore.h"
#include "support/Crypto.h"
#include "support/Encoding.h"
#include "support/Iso8601.h"
#include "support/Json.h"
#include "support/JsonFields.h"

namespace tovren {

namespace {

// ---- writing ----

// Whole numbers are written without a fraction ("300000", not "300000.0");
// every number reads back as the same 64-bit float.
Json number(double value) {
    // The cast below is defined for values in [-2^63, 2^63). 2^63 itself is exact as a double but
    // does not fit the integer, hence the strict upper comparison. Negative zero stays a float
    // because an integer 0 would lose the sign. For example, 300000.0 becomes 300000, while 0.5
    // and 1e300 stay floating point.
    constexpr double int64Bound = 9223372036854775808.0;  // 2^63
    if (std::isfinite(value) && value == std::trunc(value) &&
        !(value == 0 && std::signbit(value)) && value >= -int64Bound && value < int64Bound) {
        return Json(static_cast<std::int64_t>(value));
    }
    return Json(value);
}

Json encodeItem(const BlockItem& item) {
    return Json::object({{"id", item.id}, {"name", item.name}});
}

Json encodeItems(const std::vector<BlockItem>& items) {
    Json array = Json::array();
    for (const auto& item : items) array.push_back(encodeItem(item));
    return array;
}

Json encodeWindow(const BlockWindow& window) {
    return Json::object(
        {{"days", window.days}, {"end", window.end}, {"id", window.id}, {"start", window.start}});
}

Json encodeList(const BlockList& list) {
    Json windows = Json::array();
    for (const auto& window : list.windows) windows.push_back(encodeWindow(window));
    return Json::object({{"items", encodeItems(list.items)},
                         {"on", list.on},
                         {"rev", list.rev},
                         {"windows", windows}});
}

Json encodeSnapshot(const SessionSnapshot& snapshot) {
    // These keys are the ones decodeSnapshot insists on. The optional ones below are added when
    // they hold a value, so an empty optional leaves no key behind.
    Json object = Json::object({
        {"endsAt", number(snapshot.endsAt)},
        {"mode", SessionSnapshot::text(snapshot.mode)},
        {"phase", SessionSnapshot::text(snapshot.phase)},
        {"remainingSec", number(snapshot.remainingSec)},
        {"rev", snapshot.rev},
        {"sessionId", snapshot.sessionId},
        {"startAt", number(snapshot.startAt)},
        {"taskTitle", snapshot.taskTitle},
    });
    if (snapshot.pausedAt) object["pausedAt"] = number(*snapshot.pausedAt);
    if (snapshot.serverOffsetMs) object["serverOffsetMs"] = number(*snapshot.serverOffsetMs);
    if (snapshot.workIntervals) {
        Json intervals = Json::array();
        for (const auto& interval : *snapshot.workIntervals) {
            intervals.push_back(
                Json::object({{"end", number(interval.end)}, {"start", number(interval.start)}}));
        }
        object["workIntervals"] = intervals;
    }
    return object;
}

// The core compares bootId with the running boot when it reads limits back, so the id is stored
// with each span.
Json encodeLimit(const StoredLimit& limit) {
    return Json::object({{"bootId", limit.bootId},
                         {"spanMs", number(limit.spanMs)},
                         {"writtenAtMs", number(limit.writtenAtMs)}});
}

Json encodeSession(const StoredSession& session) {
    Json object = Json::object({
        {"armOffered", session.armOffered},
        {"armed", session.armed},
        {"armedItems", encodeItems(session.armedItems)},
        {"hasWorked", session.hasWorked},
        {"permanentlyOff", session.permanentlyOff},
        {"snapshot", encodeSnapshot(session.snapshot)},
    });
    if (session.stoppedBy) object["stoppedBy"] = *session.stoppedBy;
    if (session.deadline) object["deadline"] = encodeLimit(*session.deadline);
    if (session.pauseGuard) object["pauseGuard"] = encodeLimit(*session.pauseGuard);
    if (session.pairedAnchor) {
        const auto& anchor = *session.pairedAnchor;
        object["pairedAnchor"] = Json::object({{"bootId", anchor.bootId},
                                               {"serverNow", number(anchor.serverNow)},
                                               {"writtenAtMs", number(anchor.writtenAtMs)}});
    }
    return object;
}

// Lists are written even when empty, while session, pendingExit and windowStop appear only when
// set. decodeState accepts a document without any of these keys.
Json encodeState(const StoredBlocker& state) {
    Json passes = Json::array();
    for (const auto& pass : state.passes) {
        passes.push_back(Json::object({{"bootId", pass.bootId},
                                       {"itemId", pass.itemId},
                                       {"kind", pass.kind},
                                       {"spanMs", number(pass.spanMs)},
                                       {"writtenAtMs", number(pass.writtenAtMs)}}));
    }
    Json tombstones = Json::array();
    for (const auto& tombstone : state.tombstones) {
        tombstones.push_back(
            Json::object({{"sessionId", tombstone.sessionId}, {"until", number(tombstone.until)}}));
    }
    Json root = Json::object({
        {"list", encodeList(state.list)},
        {"passes", passes},
        {"releasedSessionIDs", state.releasedSessionIDs},
        {"schema", state.schema},
        {"tombstones", tombstones},
    });
    if (state.session) root["session"] = encodeSession(*state.session);
    if (state.pendingExit) {
        root["pendingExit"] = Json::object(
            {{"at", number(state.pendingExit->at)}, {"sessionId", state.pendingExit->sessionId}});
    }
    if (state.windowStop) {
        root["windowStop"] = Json::object(
            {{"from", number(state.windowStop->from)}, {"until", number(state.windowStop->until)}});
    }
    return root;
}

// ---- reading ----

using json::array;
using json::object;
using json::optional;
using json::required;
using json::requiredBoolean;
using json::requiredInteger;
using json::requiredNumber;
using json::requiredString;

BlockerDate fromSystemTime(SystemTime time) {
    using namespace std::chrono;
    // Microseconds reach every year of the date format without overflow.
    auto sinceEpoch = duration_cast<microseconds>(time.time_since_epoch()).count();
    // Both operands are whole microseconds, so the shift to the 2001 reference is exact integer
    // arithmetic.
    auto sinceReference = sinceEpoch - referenceDateUnixSeconds * 1'000'000LL;
    // Whole seconds and the fraction apart, so both stay exact.
    auto seconds = sinceReference / 1'000'000LL;
    // In C++ the remainder takes the sign of the dividend, so instants before the reference work
    // as well: -1500000 microseconds split into -1 second and -500000 microseconds, which add up
    // to -1.5.
    auto micros = sinceReference % 1'000'000LL;
    return static_cast<double>(seconds) + static_cast<double>(micros) / 1e6;
}

// A number is taken as it stands, as seconds since the reference date. Text is tried with
// fractional seconds first and then with whole seconds. A value that fits none of these forms
// throws, with the key named in the error.
BlockerDate date(const Json& value, std::string_view key) {
    if (auto seconds = json::asNumber(value)) return *seconds;
    if (auto textValue = json::asString(value)) {
        if (auto parsed = iso8601::parseFractional(*textValue)) return fromSystemTime(*parsed);
        if (auto parsed = iso8601::parseWholeSeconds(*textValue)) return fromSystemTime(*parsed);
    }
    json::fieldError(key, "is not a date");
}

BlockerDate requiredDate(const Json& object, std::string_view key) {
    return date(required(object, key), key);
}

BlockItem decodeItem(const Json& value) {
    // Called for its check alone: the result is dropped, and a value that is not an object throws
    // before its members are looked up.
    object(value, "item");
    return BlockItem{requiredString(value, "id"), requiredString(value, "name")};
}

std::vector<BlockItem> decodeItems(const Json& value, std::string_view key) {
    std::vector<BlockItem> items;
    // An element that does not decode throws out of the loop, so one damaged item fails the
    // document instead of silently vanishing from the list.
    for (const auto& element : array(value, key)) items.push_back(decodeItem(element));
    return items;
}

BlockWindow decodeWindow(const Json& value) {
    object(value, "window");
    BlockWindow window;
    window.id = requiredString(value, "id");
    for (const auto& day : array(required(value, "days"), "days"))
        window.days.push_back(json::integer(day, "days"));
    window.start = requiredInteger(value, "start");
    window.end = requiredInteger(value, "end");
    return window;
}

BlockList decodeList(const Json& value) {
    object(value, "list");
    BlockList list;
    list.on = requiredBoolean(value, "on");
    list.items = decodeItems(required(value, "items"), "items");
    for (const auto& window : array(required(value, "windows"), "windows"))
        list.windows.push_back(decodeWindow(window));
    // The revision has to survive the round trip, because setList compares the caller's expected
    // revision with it.
    list.rev = requiredInteger(value, "rev");
    return list;
}

SessionSnapshot decodeSnapshot(const Json& value) {
    object(value, "snapshot");
    SessionSnapshot snapshot;
    snapshot.sessionId = requiredString(value, "sessionId");
    snapshot.rev = requiredInteger(value, "rev");
    // Mode and phase are stored as words. An unknown word is an error rather than a default, since
    // the core decides from these two whether the session blocks.
    auto mode = SessionSnapshot::modeFromText(requiredString(value, "mode"));
    if (!mode) json::fieldError("mode", "is not a known mode");
    snapshot.mode = *mode;
    auto phase = SessionSnapshot::phaseFromText(requiredString(value, "phase"));
    if (!phase) json::fieldError("phase", "is not a known phase");
    snapshot.phase = *phase;
    snapshot.taskTitle = requiredString(value, "taskTitle");
    snapshot.startAt = requiredDate(value, "startAt");
    snapshot.endsAt = requiredDate(value, "endsAt");
    snapshot.remainingSec = requiredNumber(value, "remainingSec");
    if (const Json* pausedAt = optional(value, "pausedAt"))
        snapshot.pausedAt = date(*pausedAt, "pausedAt");
    snapshot.serverOffsetMs = json::optionalNumber(value, "serverOffsetMs");
    if (const Json* intervals = optional(value, "workIntervals")) {
        std::vector<WorkInterval> list;
        for (const auto& interval : array(*intervals, "workIntervals")) {
            object(interval, "workIntervals");
            list.push_back(
                WorkInterval{requiredDate(interval, "start"), requiredDate(interval, "end")});
        }
        // Assigned even when the array was empty, so an empty list and a missing key stay
        // different after reading.
        snapshot.workIntervals = std::move(list);
    }
    return snapshot;
}

// Shared by deadline and pauseGuard; the key tells them apart in error messages. The braces fill
// StoredLimit by position, so the order here must follow the order of its fields.
StoredLimit decodeLimit(const Json& value, std::string_view key) {
    object(value, key);
    return StoredLimit{requiredNumber(value, "spanMs"), requiredString(value, "bootId"),
                       requiredNumber(value, "writtenAtMs")};
}

StoredSession decodeSession(const Json& value) {
    object(value, "session");
    StoredSession session;
    session.snapshot = decodeSnapshot(required(value, "snapshot"));
    session.armedItems = decodeItems(required(value, "armedItems"), "armedItems");
    // The flags are required, not defaulted: guessing a missing armed or permanentlyOff could
    // switch blocking on or off.
    session.armed = requiredBoolean(value, "armed");
    session.armOffered = requiredBoolean(value, "armOffered");
    session.permanentlyOff = requiredBoolean(value, "permanentlyOff");
    session.stoppedBy = json::optionalString(value, "stoppedBy");
    session.hasWorked = requiredBoolean(value, "hasWorked");
    if (const Json* deadline = optional(value, "deadline"))
        session.deadline = decodeLimit(*deadline, "deadline");
    if (const Json* guard = optional(value, "pauseGuard"))
        session.pauseGuard = decodeLimit(*guard, "pauseGuard");
    // Server time is worked out from all three anchor values together, so an anchor with one of
    // them missing fails the document instead of being kept in part.
    if (const Json* anchor = optional(value, "pairedAnchor")) {
        object(*anchor, "pairedAnchor");
        session.pairedAnchor =
            PairedAnchor{requiredDate(*anchor, "serverNow"), requiredString(*anchor, "bootId"),
                         requiredNumber(*anchor, "writtenAtMs")};
    }
    return session;
}

StoredPass decodePass(const Json& value) {
    object(value, "passes");
    // Filled by position, like StoredLimit: itemId, kind, spanMs, bootId, writtenAtMs.
    return StoredPass{requiredString(value, "itemId"), requiredString(value, "kind"),
                      requiredNumber(value, "spanMs"), requiredString(value, "bootId"),
                      requiredNumber(value, "writtenAtMs")};
}

// Starts from a default StoredBlocker and overwrites what the document holds, so a missing
// top-level key leaves the default in place. A key that is there must decode completely.
StoredBlocker decodeState(const Json& root) {
    object(root, "state");
    StoredBlocker state;
    // The number is stored here, not judged; choosing by schema is the work of load.
    if (auto schema = json::optionalInteger(root, "schema")) state.schema = *schema;
    if (const Json* list = optional(root, "list")) state.list = decodeList(*list);
    if (const Json* session = optional(root, "session")) state.session = decodeSession(*session);
    if (const Json* passes = optional(root, "passes")) {
        for (const auto& pass : array(*passes, "passes")) state.passes.push_back(decodePass(pass));
    }
    if (const Json* tombstones = optional(root, "tombstones")) {
        for (const auto& tombstone : array(*tombstones, "tombstones")) {
            object(tombstone, "tombstones");
            state.tombstones.push_back(Tombstone{requiredString(tombstone, "sessionId"),
                                                 requiredDate(tombstone, "until")});
        }
    }
    if (auto released = json::optionalStrings(root, "releasedSessionIDs"))
        state.releasedSessionIDs = std::move(*released);
    if (const Json* exit = optional(root, "pendingExit")) {
        object(*exit, "pendingExit");
        state.pendingExit =
            PendingExit{requiredString(*exit, "sessionId"), requiredDate(*exit, "at")};
    }
    if (const Json* stop = optional(root, "windowStop")) {
        object(*stop, "windowStop");
        state.windowStop = WindowStop{requiredDate(*stop, "from"), requiredDate(*stop, "until")};
    }
    return state;
}

// Decoding errors end here. Other exceptions, such as a failed allocation, are not caught and pass
// on to the caller.
std::optional<StoredBlocker> decodeJson(const Json& root) {
    try {
        return decodeState(root);
    } catch (const JsonFieldError&) {
        return std::nullopt;
    }
}

// A document the engine cannot use is copied aside before anything can
// replace it; when the copy fails, the caller carries it as pending.
BlockerCodec::Loaded setAside(std::string_view bytes, std::string name, BlockerDataStore& store) {
    // The state inside stays at its defaults, so the engine starts empty while the old bytes are
    // kept.
    BlockerCodec::Loaded loaded;
    try {
        store.backup(bytes, name);
    } catch (const std::exception&) {
        // The bytes are a view into the caller's buffer, so the pending record takes its own copy.
        // The name can be moved because the failed backup call no longer needs it.
        loaded.pendingBackup = BlockerCodec::PendingBackup{std::string(bytes), std::move(name)};
    }
    return loaded;
}

}  // namespace

std::optional<std::string> BlockerCodec::encode(const StoredBlocker& state) {
    // Building the tree does not check the values; the nullopt result comes from json::compact,
    // which turns the tree into text.
    return json::compact(encodeState(state));
}

std::optional<StoredBlocker> BlockerCodec::decode(std::string_view bytes) {
    // Text that is not JSON and JSON with wrong fields both give nullopt. Unlike load, this path
    // does not touch the store.
    auto root = json::parse(bytes);
    if (!root) return std::nullopt;
    return decodeJson(*root);
}

std::string BlockerCodec::unknownSchemaBackupName(std::int64_t schema) {
    return "blocker.unknown-schema-" + std::to_string(schema) + ".json";
}

std::string BlockerCodec::damagedBackupName(std::string_view bytes) {
    // Eight digest bytes give the 16 hex digits. The name depends on the content alone, so setting
    // the same bytes aside again yields the same name and not a further one.
    return "blocker.damaged-" + hexEncode(sha256(bytes).data(), 8) + ".json";
}

// Reshapes the parsed tree into schema 2 and passes it to the ordinary decoder, so migrated data
// meets the same checks as a stored document. Nothing is written here; load saves the result, and
// writeState uses the call just to test that the bytes still convert.
std::optional<StoredBlocker> BlockerCodec::migrateSchemaOne(std::string_view bytes) {
    auto root = json::parseObject(bytes);
    if (!root) return std::nullopt;
    const Json* schema = json::member(*root, "schema");
    // A schema value that is not an integer gives nullopt, which differs from an optional holding
    // 1, so one comparison covers both cases.
    if (!schema || json::asIntegral(*schema) != std::optional<std::int64_t>(1)) return std::nullopt;

    (*root)["schema"] = 2;
    // decodeList requires a windows key, so the list gets an empty one. A missing list stays
    // missing and takes its defaults in decodeState.
    if (auto list = root->find("list"); list != root->end() && list->is_object()) {
        (*list)["windows"] = Json::array();
    }
    // Passes leave the session because decodeState looks for them at the top level. A session
    // without passes yields an empty array there; without a session the root gains no passes key.
    if (auto session = root->find("session"); session != root->end() && session->is_object()) {
        Json passes = Json::array();
        if (auto found = session->find("passes"); found != session->end()) {
            // Copied out before the erase, which destroys the element that found points to.
            passes = *found;
            session->erase(found);
        }
        (*root)["passes"] = passes;
    }
    return decodeJson(*root);
}

BlockerCodec::Loaded BlockerCodec::load(std::string_view bytes, BlockerDataStore& store) {
    auto root = json::parse(bytes);
    // Unparsable text, a root that is not an object, a missing schema and one that is not an
    // integer all end as an empty schema, and so as a damaged document.
    const Json* schemaValue = root && root->is_object() ? json::member(*root, "schema") : nullptr;
    auto schema = schemaValue ? json::asIntegral(*schemaValue) : std::nullopt;
    if (!schema) return setAside(bytes, damagedBackupName(bytes), store);

    if (*schema == 1) {
        Loaded loaded;
        auto migrated = migrateSchemaOne(bytes);
        if (!migrated) {
            // The state stays at its defaults, but the bytes are carried along: the core's
            // writeState tries the conversion again and refuses to save over a document that still
            // does not convert.
            loaded.pendingMigration = std::string(bytes);
            return loaded;
        }
        // The migrated state is in use from here on, whether or not the file work below succeeds.
        loaded.state = *migrated;
        try {
            // The backup comes before the save, because the save replaces the schema-1 document.
            store.backup(bytes, schemaOneBackupName);
            auto encoded = encode(*migrated);
            // Thrown to reach the handler below, so a state that does not encode is handled like a
            // failed write.
            if (!encoded) throw std::runtime_error("encode migrated state");
            store.save(*encoded);
        } catch (const std::exception&) {
            // Set for a failure at any of the three steps. The core then repeats the backup before
            // its own save; that may write the same bytes under the same name a second time.
            loaded.pendingMigration = std::string(bytes);
        }
        return loaded;
    }

    if (*schema == StoredBlocker::currentSchema) {
        // The tree is already parsed, so it goes straight to decodeJson; decode would parse the
        // bytes again.
        if (auto state = decodeJson(*root))
            return Loaded{std::move(*state), std::nullopt, std::nullopt};
        // The schema number fits but some field does not decode, so the document counts as
        // damaged.
        return setAside(bytes, damagedBackupName(bytes), store);
    }

    // A number other than 1 or the current one is left undecoded: schema 7 is kept as
    // blocker.unknown-schema-7.json and the engine starts from the default state.
    return setAside(bytes, unknownSchemaBackupName(*schema), store);
}

}  // namespace tovren

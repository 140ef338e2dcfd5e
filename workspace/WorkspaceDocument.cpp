/*
 * Turns a whole workspace document sent by a client into the one to be stored, and maps workspace
 * ids to file names. A body first passes checkedWorkspaceBody, which checks its shape and takes
 * out the expected revision. putWorkspace then lays it over the empty template and carries over
 * from the stored document what the sender may not change: mail deletions, mail origins,
 * agent-owned task fields and, for some callers, the agent preferences. Both writing operations
 * work through one store edit that ends in commit, so an exception on the way leaves before commit
 * is reached.
 */
#include "workspace/WorkspaceDocument.h"

#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "workspace/AgentOwnedFields.h"
#include "workspace/LocalStoreError.h"
#include "workspace/LocalWorkspaceStore.h"
#include "workspace/StoreAnswers.h"
#include "workspace/StoreValues.h"
#include "support/Ascii.h"
#include "support/Clock.h"
#include "support/Iso8601.h"

namespace tovren {

namespace {

constexpr double maxSafeInteger = 9007199254740991.0;  // 2^53 - 1

// An integral JSON number within [low, maxSafeInteger].
std::optional<std::int64_t> safeIntegral(const Json& value, double low) {
    if (!value.is_number()) {
        return std::nullopt;
    }
    double d = value.get<double>();
    if (value.is_number_integer()) {
        // Integers beyond 2^53 would round into range as doubles.
        if (value.is_number_unsigned()) {
            auto u = value.get<std::uint64_t>();
            if (u > 9007199254740991ULL) {
                return std::nullopt;
            }
            d = static_cast<double>(u);
        } else {
            auto i = value.get<std::int64_t>();
            if (i > 9007199254740991LL || i < -9007199254740991LL) {
                return std::nullopt;
            }
            d = static_cast<double>(i);
        }
    }
    // Floats with a whole value count as integers: 3.0 gives 3, while 3.5, infinity and anything
    // under `low` give nothing.
    if (!std::isfinite(d) || std::trunc(d) != d || d < low || d > maxSafeInteger) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(d);
}

// An empty array passes, and so do repeated ids; one element without a string "id" fails the whole
// list.
bool isArrayOfIdentifiedObjects(const Json& value) {
    if (!value.is_array()) {
        return false;
    }
    for (const Json& element : value) {
        if (!element.is_object() || !json::stringOf(json::member(element, "id"))) {
            return false;
        }
    }
    return true;
}

// Neither "." nor "/" is allowed, so an id such as "../a" becomes "___a" and cannot name another
// folder.
bool isAllowedNameCharacter(unsigned char c) {
    return ascii::isAlphanumeric(static_cast<char>(c)) || c == '_' || c == '-';
}

// Length of the UTF-8 sequence that starts with `lead`, 1 for a stray byte.
std::size_t sequenceLength(unsigned char lead) {
    // The tests run from the highest lead down, each relying on the one before: 0xF5 and above
    // fall through to the second line and count 1 there, and continuation bytes (0x80 to 0xBF)
    // reach the last line.
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
    if (lead >= 0xC2) return 2;
    return 1;
}

// "recaps", "Recaps_", "RECAPS__"...: every name that is the recap map's
// name followed only by underscores, in any letter case (the folder may sit
// on a file system that ignores case).
bool isRecapsFamily(std::string_view name) {
    constexpr std::string_view base = "recaps";
    if (name.size() < base.size()) {
        return false;
    }
    if (!ascii::equalsIgnoringCase(name.substr(0, base.size()), base)) return false;
    // For the bare name the search starts at its end and finds nothing, so "recaps" itself belongs
    // to the family; "recaps_2" does not.
    return name.find_first_not_of('_', base.size()) == std::string_view::npos;
}

}  // namespace

Json WorkspaceDocument::emptyWorkspace() {
    return Json{
        {"tasks", Json::array()},
        {"backlog", Json::array()},
        {"channels", Json::array()},
        {"objectives", Json::array()},
        {"reflections", Json::object()},
        {"completed", Json::object()},
        {"comments", Json::object()},
        {"highlights", Json::object()},
        {"prefs", Json::object()},
        {"updatedAt", 0},
        {"rev", 0},
        {"schemaVersion", 1},
    };
}

// The merge is shallow: a stored top-level value replaces the template's whole value, even when it
// is null or of another type, and keys the template lacks are kept. Anything but an object yields
// the plain template.
Json WorkspaceDocument::mergedWorkspace(const Json& stored) {
    Json merged = emptyWorkspace();
    if (stored.is_object()) {
        for (const auto& [key, value] : stored.items()) {
            merged[key] = value;
        }
    }
    return merged;
}

// The float 1.0 passes as well; a JSON null, the string "1" and the number 2 are all refused.
std::int64_t WorkspaceDocument::storedSchemaVersion(const Json* value) {
    if (!value) {
        return 1;
    }
    if (value->is_number()) {
        double d = value->get<double>();
        if (d == 1.0) {
            return 1;
        }
    }
    throw LocalStoreError::schemaUnsupported(*value);
}

// Picks the text for the 422 answer: 2 is "too new", while 0, 1.5 or the string "2" is "unknown".
std::string WorkspaceDocument::schemaRefusal(const Json& value) {
    if (value.is_number()) {
        double d = value.get<double>();
        if (std::isfinite(d) && std::trunc(d) == d && d > 1.0) {
            return "workspace schema too new";
        }
    }
    return "workspace schema unknown";
}

CheckedWorkspaceBody WorkspaceDocument::checkedWorkspaceBody(const Json& body) {
    const LocalStoreError invalid(LocalStoreError::Case::invalidWorkspaceBody);
    if (!body.is_object()) {
        throw invalid;
    }
    CheckedWorkspaceBody checked{body, std::nullopt};
    // The revision leaves the body here and travels on as expectRev, so it is a condition on the
    // write and not content. A "rev" that is present but not a whole number from 0 up refuses the
    // body.
    if (auto rev = checked.body.get().find("rev"); rev != checked.body.get().end()) {
        auto expected = safeIntegral(*rev, 0.0);
        if (!expected) {
            throw invalid;
        }
        checked.expectRev = expected;
        checked.body.get().erase(rev);
    }
    // A later version such as 2 passes on purpose of this check's range: putWorkspace refuses it
    // with schemaUnsupported, which reaches the client as 422 with the version, not as a plain
    // invalid body.
    if (const Json* schema = json::member(checked.body, "schemaVersion");
        schema && !safeIntegral(*schema, 1.0)) {
        throw invalid;
    }
    // Elements of these two lists need a string id, since putWorkspace matches tasks by it; the
    // lists and maps below are checked for their outer type only. A missing key passes everywhere.
    for (const char* key : {"tasks", "backlog"}) {
        if (const Json* list = json::member(checked.body, key);
            list && !isArrayOfIdentifiedObjects(*list)) {
            throw invalid;
        }
    }
    for (const char* key : {"objectives", "channels", "focusBlocks", "focusSessions"}) {
        if (const Json* list = json::member(checked.body, key); list && !list->is_array()) {
            throw invalid;
        }
    }
    for (const char* key : {"prefs", "comments", "highlights", "reflections", "completed"}) {
        if (const Json* map = json::member(checked.body, key); map && !map->is_object()) {
            throw invalid;
        }
    }
    return checked;
}

// The answer is a copy. A stored state is returned as it stands and may lack "tombstones", so a
// caller that writes into it has to add the map first.
Json WorkspaceDocument::mailGuard(const Json& document) {
    if (const Json* state = json::member(document, "mailTaskState"); json::isObject(state)) {
        return *state;
    }
    return Json{{"tombstones", Json::object()}, {"cancelledOps", Json::object()}};
}

std::string WorkspaceDocument::workspaceFileName(std::string_view id) {
    std::string name;
    name.reserve(id.size());
    for (std::size_t i = 0; i < id.size();) {
        auto c = static_cast<unsigned char>(id[i]);
        if (c < 0x80) {
            name += isAllowedNameCharacter(c) ? static_cast<char>(c) : '_';
            ++i;
            continue;
        }
        // One "_" per code point; a broken sequence costs one per byte.
        std::size_t length = sequenceLength(c);
        // A sequence cut off by the end of the id is not whole, which also keeps the loop below
        // from reading past the end. The bytes E2 82 AC give one "_", but E2 82 at the end give
        // two.
        bool whole = i + length <= id.size();
        for (std::size_t k = 1; whole && k < length; ++k) {
            whole = (static_cast<unsigned char>(id[i + k]) & 0xC0) == 0x80;
        }
        name += '_';
        i += whole ? length : 1;
    }
    // Every step above adds one character, so only an empty id gets here without a name.
    if (name.empty()) {
        name = "local";
    }
    // "recaps.json" is the recap map: a workspace must never read, replace or
    // quarantine it. The names of that family move up by one "_", which keeps
    // distinct names distinct.
    if (isRecapsFamily(name)) {
        name += '_';
    }
    return name + ".json";
}

// Keys the body leaves out take the template's empty value, not the stored one: a body without
// "comments" hands commit an empty map. Only what is copied from `stored` below survives a
// replace.
Json WorkspaceDocument::putWorkspace(const std::string& id, const Json& body, bool allowAgentPrefs,
                                     std::optional<std::int64_t> expectRev) {
    if (const Json* schema = json::member(body, "schemaVersion");
        schema && schema->is_number() && schema->get<double>() >= 2.0) {
        throw LocalStoreError::schemaUnsupported(*schema);
    }
    // The revision check, the merge and the commit share this edit, so they work from the same
    // stored document.
    LocalWorkspaceStore::Edit edit(store_, id);
    const Json& stored = edit.document();

    // A stored document whose "rev" is missing or not a number counts as revision 0, so an
    // expected 0 matches it. Without expectRev the write is unconditional.
    if (expectRev) {
        const Json* rev = json::member(stored, "rev");
        double storedRev = json::isNumber(rev) ? rev->get<double>() : 0.0;
        if (storedRev != static_cast<double>(*expectRev)) {
            auto payload = json::truncatedInteger(rev);
            throw LocalStoreError::revisionConflict(payload.value_or(0));
        }
    }

    // The pointers lead into the edit's document, which therefore has to stay in place until the
    // task loop below is done.
    std::map<std::string, const Json*, std::less<>> storedTasks;
    if (const Json* list = json::member(stored, "tasks"); json::isArray(list)) {
        for (const Json& task : *list) {
            if (const std::string* taskId = json::stringOf(json::member(task, "id"))) {
                storedTasks[*taskId] = &task;  // a later duplicate wins
            }
        }
    }

    Json document = mergedWorkspace(body);

    // Collected before the task loop, which moves the tasks out of the document.
    std::set<std::string, std::less<>> sentIds;
    if (const Json* list = json::member(document, "tasks"); json::isArray(list)) {
        for (const Json& task : *list) {
            if (const std::string* taskId = json::stringOf(json::member(task, "id"))) {
                sentIds.insert(*taskId);
            }
        }
    }
    Json mailState = mailGuard(stored);
    if (!json::isObject(json::member(mailState, "tombstones"))) {
        mailState["tombstones"] = Json::object();
    }
    const std::string now = iso8601::format(store_.clock().now());
    const std::int64_t nowMs = store_.nowMillis();
    // A stored "mail-7" that the body lacks gets a tombstone with the current time; other tasks
    // left out simply disappear.
    for (const auto& [taskId, task] : storedTasks) {
        if (taskId.starts_with("mail-") && !sentIds.contains(taskId)) {
            mailState["tombstones"][taskId] = now;
        }
    }
    const Json& tombstones = mailState["tombstones"];
    // Overwrites whatever the body sent under this key. The workspace routes strip it from the
    // documents they send to the page, so a body built from one of those would otherwise lose the
    // deletions.
    document["mailTaskState"] = mailState;

    // Two passes: the sender's "agent." keys go, then the stored ones come back. A key only the
    // sender has is dropped, and one the sender left out or changed keeps its stored value.
    if (!allowAgentPrefs) {
        Json prefs = store::objectOrEmpty(json::member(document, "prefs"));
        for (auto it = prefs.begin(); it != prefs.end();) {
            it = it.key().starts_with("agent.") ? prefs.erase(it) : std::next(it);
        }
        if (const Json* storedPrefs = json::member(stored, "prefs"); json::isObject(storedPrefs)) {
            for (const auto& [key, value] : storedPrefs->items()) {
                if (key.starts_with("agent.")) {
                    prefs[key] = value;
                }
            }
        }
        document["prefs"] = std::move(prefs);
    }

    if (Json& list = document["tasks"]; json::isArrayOfObjects(list)) {
        Json kept = Json::array();
        for (Json& task : list) {
            const std::string* taskId = json::stringOf(json::member(task, "id"));
            // A page with an old copy may still send a mail task that was deleted earlier;
            // skipping it keeps the task from coming back.
            if (taskId && tombstones.contains(*taskId)) {
                continue;
            }
            const Json* previous = nullptr;
            if (taskId) {
                if (auto found = storedTasks.find(*taskId); found != storedTasks.end()) {
                    previous = found->second;
                }
            }
            // taskId points into `task`, so it must not be used after this move. `previous` is
            // null for a task the store does not hold yet.
            Json next = preserveOwnedAgentFields(previous, std::move(task), nowMs);
            if (previous) {
                const Json* origin = json::member(*previous, "origin");
                if (json::isObject(origin) &&
                    json::isString(json::member(*origin, "kind"), "mail")) {
                    next["origin"] = *origin;
                }
            }
            kept.push_back(std::move(next));
        }
        list = std::move(kept);
    }

    return *edit.commit(std::move(document));
}

// The switches replace the old value whole and are not merged key by key; the other preferences
// stay. No revision is asked for.
Json WorkspaceDocument::setAgentConnections(const std::string& id, const Json& switches) {
    LocalWorkspaceStore::Edit edit(store_, id);
    Json document = edit.takeDocument();
    Json prefs = store::objectOrEmpty(json::member(document, "prefs"));
    prefs["agent.connections"] = switches;
    document["prefs"] = std::move(prefs);
    return *edit.commit(std::move(document),
                        LocalWorkspaceStore::TaskChanges{});  // no task changed
}

}  // namespace tovren

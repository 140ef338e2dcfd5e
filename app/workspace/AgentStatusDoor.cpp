/*
 * Judges what an agent reports about a task, working only from the JSON passed in and returning a
 * value, so the caller does the writing. For a posted session, decide() has session() and done()
 * rebuild the body into clean records, checks the stored task for reasons to refuse, then uses
 * sessions() and merge() to build the patch. threadTurn() is a separate entry that tells whether a
 * finished thread closes its task, calls for review or changes nothing. Both entries respect the
 * task's "agentDismissed" list, which keeps a listed session from closing the task.
 */
#include "app/workspace/AgentStatusDoor.h"

#include <algorithm>
#include <cmath>

#include "app/workspace/StoreValues.h"
#include "support/Iso8601.h"
#include "support/Text.h"
#include "support/TextPrefix.h"

namespace tovren {

namespace {

constexpr std::size_t maxSessions = 10;

// Infinite and NaN values count as missing, so the comparisons and the sort below work only with
// ordinary numbers.
std::optional<double> number(const Json* value) {
    if (!store::isNumber(value)) {
        return std::nullopt;
    }
    double d = value->get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
}

// The string itself when something other than spaces and tabs is in it
// (line breaks are not blank).
const std::string* nonEmpty(const Json* value) {
    const std::string* text = store::stringOf(value);
    return text && !text::trimSpacesAndTabs(*text).empty() ? text : nullptr;
}

// Trimming comes first, so a trailing line break is harmless while one inside the name rejects it:
// "topic\n" gives "topic", but "a\nb" gives nothing. Longer names are cut to 120 characters.
std::optional<std::string> branch(const Json* value) {
    const std::string* text = store::stringOf(value);
    if (!text) {
        return std::nullopt;
    }
    std::string trimmed = text::trimWhitespaceAndLineBreaks(*text);
    if (trimmed.empty() || trimmed.find_first_of("\r\n") != std::string::npos) {
        return std::nullopt;
    }
    return text::prefixCharacters(trimmed, 120);
}

bool isoTime(const std::string& text) { return iso8601::parse(text).has_value(); }

// The match is exact, including case; a state missing from this list makes the whole posted
// session invalid.
bool isSessionState(const Json* value) {
    const std::string* state = store::stringOf(value);
    if (!state) {
        return false;
    }
    for (const char* known : {"finished", "running", "stopped", "unparsed", "working", "waiting"}) {
        if (*state == known) {
            return true;
        }
    }
    return false;
}

// Anything but an array counts as an empty list, and elements that are not strings are passed
// over.
bool containsString(const Json* list, const std::string& text) {
    if (!store::isArray(list)) {
        return false;
    }
    return std::any_of(list->begin(), list->end(), [&](const Json& element) {
        return element.is_string() && element.get<std::string>() == text;
    });
}

}  // namespace

// Status and reason keep their defaults here, just as the patch does in refuse(), so callers must
// look at the kind before reading the rest.
AgentStatusDoor::Verdict AgentStatusDoor::Verdict::apply(Json patch) {
    Verdict verdict;
    verdict.kind = Kind::apply;
    verdict.patch = std::move(patch);
    return verdict;
}

AgentStatusDoor::Verdict AgentStatusDoor::Verdict::refuse(int status, std::string reason) {
    Verdict verdict;
    verdict.kind = Kind::refuse;
    verdict.status = status;
    verdict.reason = std::move(reason);
    return verdict;
}

// Builds a new record from known keys instead of copying the posted object, so unknown keys never
// reach the task. A bad required field rejects the session; a bad optional field is merely left
// out.
std::optional<Json> AgentStatusDoor::session(const Json* value) {
    if (!store::isObject(value)) {
        return std::nullopt;
    }
    const Json& posted = *value;
    auto field = [&](const char* key) { return store::member(posted, key); };

    const std::string* ledgerKey = nonEmpty(field("ledgerKey"));
    // Title and repo need only be strings and may be empty, whereas sessionId and ledgerKey must
    // hold more than blanks. Ledger keys starting with "client:" are refused.
    if (!store::isEngine(field("engine")) || !nonEmpty(field("sessionId")) || !ledgerKey ||
        ledgerKey->starts_with("client:") || !store::stringOf(field("title")) ||
        !store::stringOf(field("repo")) || !isSessionState(field("state"))) {
        return std::nullopt;
    }
    for (const char* key : {"startedAt", "endedAt", "humanTurns", "agentTurns"}) {
        if (!number(field(key))) {
            return std::nullopt;
        }
    }
    Json record = Json::object();
    // Copies the posted values themselves, so a number keeps its JSON form. Dereferencing is sound
    // because the checks above proved that each of these keys is present.
    for (const char* key : {"engine", "sessionId", "ledgerKey", "title", "repo", "state",
                            "startedAt", "endedAt", "humanTurns", "agentTurns"}) {
        record[key] = *field(key);
    }
    if (const std::string* cwd = store::stringOf(field("cwd"))) {
        record["cwd"] = *cwd;
    }
    if (const std::string* lastText = nonEmpty(field("lastText"))) {
        record["lastText"] = text::prefixCharacters(*lastText, 80);
    }
    if (const Json* cloud = field("cloud"); cloud && cloud->is_boolean()) {
        record["cloud"] = *cloud;
    }
    if (const std::string* summary = nonEmpty(field("summary"))) {
        record["summary"] = text::prefixCharacters(*summary, 120);
    }
    if (const std::string* waitingFor = nonEmpty(field("waitingFor"))) {
        record["waitingFor"] = text::prefixCharacters(*waitingFor, 80);
    }
    // An overlong or unparsable time drops only this field, and the length is checked before the
    // parser runs.
    if (const std::string* judgedAt = store::stringOf(field("judgedAt"));
        judgedAt && text::characterCount(*judgedAt) <= 40 && isoTime(*judgedAt)) {
        record["judgedAt"] = *judgedAt;
    }
    if (const Json* live = field("live"); live && live->is_boolean()) {
        record["live"] = *live;
    }
    if (store::isString(field("kind"), "history")) {
        record["kind"] = "history";
    }
    if (auto name = branch(field("branch"))) {
        record["branch"] = *name;
    }
    return record;
}

// Reads a closing record. Unlike in session(), a sessionId of more than 200 characters is refused,
// not cut, since a shortened id would no longer match its session.
std::optional<Json> AgentStatusDoor::done(const Json* value) {
    if (!store::isObject(value)) {
        return std::nullopt;
    }
    const Json* engine = store::member(*value, "engine");
    const std::string* sessionId = nonEmpty(store::member(*value, "sessionId"));
    const Json* at = store::member(*value, "at");
    if (!store::isEngine(engine) || !sessionId || text::characterCount(*sessionId) > 200 ||
        !number(at)) {
        return std::nullopt;
    }
    Json record{{"engine", *engine}, {"sessionId", *sessionId}, {"at", *at}};
    if (auto name = branch(store::member(*value, "branch"))) {
        record["branch"] = *name;
    }
    return record;
}

// Lists the sessions stored on a task, dropping entries without a usable sessionId. The single
// "agentSession" is consulted only when the array yields nothing, so a task that has just that
// field still keeps its session through the next merge.
Json AgentStatusDoor::sessions(const Json* task) {
    Json list = Json::array();
    if (!task) {
        return list;
    }
    if (const Json* stored = store::member(*task, "agentSessions"); store::isArray(stored)) {
        for (const Json& element : *stored) {
            if (element.is_object() && nonEmpty(store::member(element, "sessionId"))) {
                list.push_back(element);
            }
        }
    }
    if (!list.empty()) {
        return list;
    }
    if (const Json* single = store::member(*task, "agentSession");
        store::isObject(single) && nonEmpty(store::member(*single, "engine")) &&
        nonEmpty(store::member(*single, "sessionId"))) {
        list.push_back(*single);
    }
    return list;
}

// Replaces any stored entry with the incoming sessionId, sorts by endedAt with the latest first,
// and keeps ten. With ten other sessions that all ended later, the incoming one is eleventh and
// drops off.
Json AgentStatusDoor::merge(const Json& existing, const Json& incoming) {
    const std::string* incomingId = store::stringOf(store::member(incoming, "sessionId"));
    std::vector<Json> list;
    if (existing.is_array()) {
        for (const Json& element : existing) {
            const std::string* elementId = store::stringOf(store::member(element, "sessionId"));
            // Two entries that both lack a string id count as the same session, so at most one
            // such entry survives.
            bool same =
                (elementId && incomingId) ? *elementId == *incomingId : (!elementId && !incomingId);
            if (!same) {
                list.push_back(element);
            }
        }
    }
    list.push_back(incoming);
    // A missing or unusable endedAt sorts as 0, behind sessions with a positive time.
    auto endedAt = [](const Json& element) {
        return number(store::member(element, "endedAt")).value_or(0.0);
    };
    // The sort is stable and the incoming session was appended last, so on equal times the stored
    // sessions stay ahead of it.
    std::stable_sort(list.begin(), list.end(),
                     [&](const Json& a, const Json& b) { return endedAt(a) > endedAt(b); });
    if (list.size() > maxSessions) {
        list.resize(maxSessions);
    }
    return Json(list);
}

// Checks the body before the task, so a malformed body gets 400 even when the task does not exist.
// The conflicts that follow are tested in order, and the first match supplies the reason.
AgentStatusDoor::Verdict AgentStatusDoor::decide(const Json* task, const Json& body) {
    // "session" wins when both keys are present; "agentSession" is read only if the first key is
    // absent.
    const Json* posted = store::member(body, "session");
    if (!posted) {
        posted = store::member(body, "agentSession");
    }
    auto record = session(posted);
    if (!record) {
        return Verdict::refuse(400, "session is invalid");
    }
    auto olderThan = number(store::member(body, "ifOlderThan"));
    if (!olderThan) {
        return Verdict::refuse(400, "ifOlderThan must be epoch milliseconds");
    }
    std::optional<Json> close;
    // An explicit null means the same as no close at all; any other value must be a valid closing
    // record.
    if (const Json* posted = store::member(body, "close"); posted && !posted->is_null()) {
        close = done(posted);
        if (!close) {
            return Verdict::refuse(400, "close is invalid");
        }
        if ((*close)["sessionId"] != (*record)["sessionId"] ||
            (*close)["engine"] != (*record)["engine"]) {
            return Verdict::refuse(400, "close names another session");
        }
        // Such a session may still be posted, just not together with a close.
        if (store::isString(store::member(*record, "kind"), "history")) {
            return Verdict::refuse(400, "computer history never closes a task");
        }
    }
    if (!task) {
        return Verdict::refuse(404, "task not found");
    }
    if (store::isTrue(store::member(*task, "archived"))) {
        return Verdict::refuse(409, "archived");
    }
    // Both answers are 409; the presence of an "agentDone" object tells a close by an agent from
    // one by the person.
    if (store::isTrue(store::member(*task, "done"))) {
        return store::isObject(store::member(*task, "agentDone"))
                   ? Verdict::refuse(409, "already closed")
                   : Verdict::refuse(409, "done by the person");
    }
    // Only objects block here, so a field that was reset to null leaves the task open to the post.
    const Json* agent = store::member(*task, "agent");
    if (store::isObject(store::member(*task, "assignee")) ||
        store::isObject(store::member(*task, "review")) ||
        (agent && (store::isObject(store::member(*agent, "thread")) ||
                   store::isObject(store::member(*agent, "openedIn"))))) {
        return Verdict::refuse(409, "the task is with the day's agent");
    }
    const Json known = sessions(task);
    const std::string& sessionId = (*record)["sessionId"].get_ref<const std::string&>();
    for (const Json& stored : known) {
        if (store::isString(store::member(stored, "sessionId"), sessionId)) {
            // Guards against overwriting a later report of the same session. With a stored endedAt
            // of 2000, an ifOlderThan of 1500 is refused, while 2000 passes because equal times
            // are allowed. Without a usable stored time nothing is compared.
            if (auto endedAt = number(store::member(stored, "endedAt"));
                endedAt && *endedAt > *olderThan) {
                return Verdict::refuse(409, "a newer session is on the task");
            }
            break;
        }
    }
    // Dismissal stops only the close; the same session posted without one is still merged.
    if (close && containsString(store::member(*task, "agentDismissed"), sessionId)) {
        return Verdict::refuse(409, "the person reopened this session");
    }

    Json list = merge(known, *record);
    // "agentSession" mirrors the front of the sorted list, which is the session that ended last
    // and not necessarily the one just posted.
    Json patch{{"agentSessions", list}, {"agentSession", list.front()}};
    if (close) {
        patch["done"] = true;
        patch["agentDone"] = std::move(*close);
    }
    return Verdict::apply(std::move(patch));
}

// Only a finished thread owned by the person, on an open task with no review object, gets past the
// first two checks. It then needs activity newer than its last review.
AgentStatusDoor::ThreadTurn AgentStatusDoor::threadTurn(const Json& task, const Json& thread,
                                                        std::optional<double> endedAt,
                                                        const Json* branchValue) {
    if (!store::isString(store::member(thread, "owner"), "person") ||
        !store::isString(store::member(thread, "state"), "finished")) {
        return ThreadTurn::none();
    }
    if (store::isTrue(store::member(task, "done")) ||
        store::isTrue(store::member(task, "archived")) ||
        store::isObject(store::member(task, "review"))) {
        return ThreadTurn::none();
    }
    // The caller's end time takes precedence over the thread's own lastAt; with neither there is
    // nothing to compare.
    std::optional<double> at = endedAt ? endedAt : number(store::member(thread, "lastAt"));
    if (!at) {
        return ThreadTurn::none();
    }
    // A review at the same instant already covers the activity: reviewedAt 500 with at 500 gives
    // none, with at 501 it goes on. A thread never reviewed needs only a time above zero.
    if (auto reviewedAt = number(store::member(thread, "reviewedAt"))) {
        if (!(*reviewedAt < *at)) {
            return ThreadTurn::none();
        }
    } else if (!(*at > 0)) {
        return ThreadTurn::none();
    }
    const std::string* threadSession = store::stringOf(store::member(thread, "sessionId"));
    const std::string sessionId = threadSession ? *threadSession : std::string();
    const bool dismissed = containsString(store::member(task, "agentDismissed"), sessionId);
    const Json* engine = store::member(thread, "engine");
    // A thread that fails any of these conditions is not dropped but falls through to the review
    // turn below.
    if (store::isString(store::member(thread, "kind"), "opened") && !dismissed &&
        store::isEngine(engine) && !sessionId.empty()) {
        Json record{
            {"engine", *engine}, {"sessionId", sessionId}, {"at", static_cast<double>(*at)}};
        // These names do not identify work of its own, so the close is recorded without a branch.
        if (auto name = branch(branchValue);
            name && *name != "main" && *name != "master" && *name != "HEAD") {
            record["branch"] = *name;
        }
        return ThreadTurn::close(*at, std::move(record));
    }
    return ThreadTurn::review(*at);
}

}  // namespace tovren

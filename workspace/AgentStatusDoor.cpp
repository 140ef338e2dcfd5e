/*
 * Decides what an agent's status post does to a task, and what a finished thread means for it,
 * without touching the store. decide() turns the posted session into a record, checks it against
 * the task, merges it into the task's sessions and returns a patch for the caller to apply. Faults
 * in the body are answered first with 400, then a missing task with 404, then conflicts with the
 * task's state with 409. threadTurn() is a separate entry that uses the same engine, branch and
 * dismissal checks.
 */
#include "workspace/AgentStatusDoor.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "workspace/StoreValues.h"
#include "support/Iso8601.h"
#include "support/Text.h"
#include "support/TextPrefix.h"

namespace tovren {

namespace {

constexpr std::size_t maxSessions = 10;

// Values that are not finite count as missing, so the comparisons and the sort below never meet a
// NaN, which would break the ordering stable_sort relies on.
std::optional<double> number(const Json* value) {
    if (!json::isNumber(value)) {
        return std::nullopt;
    }
    double d = value->get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
}

// The string itself when something other than spaces and tabs is in it
// (line breaks are not blank).
const std::string* nonEmpty(const Json* value) {
    const std::string* text = json::stringOf(value);
    // Trimming serves the test only: the string is returned as posted, and the pointer is good
    // only as long as the Json it points into.
    return text && !text::trimSpacesAndTabs(*text).empty() ? text : nullptr;
}

// Trims before looking for line breaks, so "topic\n" gives "topic" while "a\nb" gives nothing.
// Callers then leave the branch out and do not refuse the post.
std::optional<std::string> branch(const Json* value) {
    const std::string* text = json::stringOf(value);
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

bool isSessionState(const Json* value) {
    const std::string* state = json::stringOf(value);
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

// Something that is not a list contains nothing. The type test comes first because
// get<std::string>() throws on an element that is not a string.
bool containsString(const Json* list, const std::string& text) {
    if (!json::isArray(list)) {
        return false;
    }
    return std::any_of(list->begin(), list->end(), [&](const Json& element) {
        return element.is_string() && element.get<std::string>() == text;
    });
}

}  // namespace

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

// Copies known fields one by one, so unknown ones in the post never reach the task. A bad required
// field rejects the whole session; a bad optional one is just left out.
std::optional<Json> AgentStatusDoor::session(const Json* value) {
    if (!json::isObject(value)) {
        return std::nullopt;
    }
    const Json& posted = *value;
    auto field = [&](const char* key) { return json::member(posted, key); };

    const std::string* ledgerKey = nonEmpty(field("ledgerKey"));
    // The session id and ledger key must not be blank, while title and repo only have to be
    // strings and may be empty.
    if (!store::isEngine(field("engine")) || !nonEmpty(field("sessionId")) || !ledgerKey ||
        ledgerKey->starts_with("client:") || !json::stringOf(field("title")) ||
        !json::stringOf(field("repo")) || !isSessionState(field("state"))) {
        return std::nullopt;
    }
    // All four are required in every state, so a running session must carry a numeric endedAt too;
    // merge() sorts by it.
    for (const char* key : {"startedAt", "endedAt", "humanTurns", "agentTurns"}) {
        if (!number(field(key))) {
            return std::nullopt;
        }
    }
    Json record = Json::object();
    for (const char* key : {"engine", "sessionId", "ledgerKey", "title", "repo", "state",
                            "startedAt", "endedAt", "humanTurns", "agentTurns"}) {
        // The dereference relies on the checks above, so a key added to this list needs a check
        // there as well.
        record[key] = *field(key);
    }
    if (const std::string* cwd = json::stringOf(field("cwd"))) {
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
    // A time that is too long or cannot be parsed is dropped and not shortened, since a cut time
    // could no longer be trusted to parse.
    if (const std::string* judgedAt = json::stringOf(field("judgedAt"));
        judgedAt && text::characterCount(*judgedAt) <= 40 && isoTime(*judgedAt)) {
        record["judgedAt"] = *judgedAt;
    }
    if (const Json* live = field("live"); live && live->is_boolean()) {
        record["live"] = *live;
    }
    if (json::isString(field("kind"), "history")) {
        record["kind"] = "history";
    }
    if (auto name = branch(field("branch"))) {
        record["branch"] = *name;
    }
    return record;
}

std::optional<Json> AgentStatusDoor::done(const Json* value) {
    if (!json::isObject(value)) {
        return std::nullopt;
    }
    const Json* engine = json::member(*value, "engine");
    const std::string* sessionId = nonEmpty(json::member(*value, "sessionId"));
    const Json* at = json::member(*value, "at");
    if (!store::isEngine(engine) || !sessionId || text::characterCount(*sessionId) > 200 ||
        !number(at)) {
        return std::nullopt;
    }
    Json record{{"engine", *engine}, {"sessionId", *sessionId}, {"at", *at}};
    if (auto name = branch(json::member(*value, "branch"))) {
        record["branch"] = *name;
    }
    return record;
}

Json AgentStatusDoor::sessions(const Json* task) {
    Json list = Json::array();
    if (!task) {
        return list;
    }
    if (const Json* stored = json::member(*task, "agentSessions"); json::isArray(stored)) {
        for (const Json& element : *stored) {
            // Stored entries without a usable session id are skipped. As merge() starts from this
            // list, the next accepted post also removes them from the task.
            if (element.is_object() && nonEmpty(json::member(element, "sessionId"))) {
                list.push_back(element);
            }
        }
    }
    if (!list.empty()) {
        return list;
    }
    // The single field is read only when the list yields nothing. An accepted post writes both
    // fields, so such a task has a list from then on.
    if (const Json* single = json::member(*task, "agentSession");
        json::isObject(single) && nonEmpty(json::member(*single, "engine")) &&
        nonEmpty(json::member(*single, "sessionId"))) {
        list.push_back(*single);
    }
    return list;
}

Json AgentStatusDoor::merge(const Json& existing, const Json& incoming) {
    const std::string* incomingId = json::stringOf(json::member(incoming, "sessionId"));
    std::vector<Json> list;
    if (existing.is_array()) {
        for (const Json& element : existing) {
            const std::string* elementId = json::stringOf(json::member(element, "sessionId"));
            // Two records match when their ids are equal or when both lack one; an id on one side
            // only is no match.
            bool same =
                (elementId && incomingId) ? *elementId == *incomingId : (!elementId && !incomingId);
            if (!same) {
                list.push_back(element);
            }
        }
    }
    list.push_back(incoming);
    auto endedAt = [](const Json& element) {
        return number(json::member(element, "endedAt")).value_or(0.0);
    };
    // Stored sessions ending at 900 and 500 with an incoming 700 give 900, 700, 500. The incoming
    // record was appended last and the sort is stable, so on a tie it stays behind the stored one.
    std::stable_sort(list.begin(), list.end(),
                     [&](const Json& a, const Json& b) { return endedAt(a) > endedAt(b); });
    // Cutting after the sort drops the sessions that ended earliest. With ten stored sessions that
    // all ended later, that is the incoming record itself.
    if (list.size() > maxSessions) {
        list.resize(maxSessions);
    }
    return Json(list);
}

AgentStatusDoor::Verdict AgentStatusDoor::decide(const Json* task, const Json& body) {
    const Json* posted = json::member(body, "session");
    if (!posted) {
        // The second name is tried only when the first is absent; a malformed "session" is not
        // rescued by a valid "agentSession".
        posted = json::member(body, "agentSession");
    }
    auto record = session(posted);
    if (!record) {
        return Verdict::refuse(400, "session is invalid");
    }
    auto olderThan = number(json::member(body, "ifOlderThan"));
    if (!olderThan) {
        return Verdict::refuse(400, "ifOlderThan must be epoch milliseconds");
    }
    std::optional<Json> close;
    // A null close means the same as no close: the session is updated and the task stays open.
    if (const Json* posted = json::member(body, "close"); posted && !posted->is_null()) {
        close = done(posted);
        if (!close) {
            return Verdict::refuse(400, "close is invalid");
        }
        if ((*close)["sessionId"] != (*record)["sessionId"] ||
            (*close)["engine"] != (*record)["engine"]) {
            return Verdict::refuse(400, "close names another session");
        }
        if (json::isString(json::member(*record, "kind"), "history")) {
            return Verdict::refuse(400, "computer history never closes a task");
        }
    }
    if (!task) {
        return Verdict::refuse(404, "task not found");
    }
    if (json::isTrue(json::member(*task, "archived"))) {
        return Verdict::refuse(409, "archived");
    }
    if (json::isTrue(json::member(*task, "done"))) {
        // agentDone is written together with done by a closing post, so its presence tells an
        // agent's close from a task that was completed otherwise.
        return json::isObject(json::member(*task, "agentDone"))
                   ? Verdict::refuse(409, "already closed")
                   : Verdict::refuse(409, "done by the person");
    }
    const Json* agent = json::member(*task, "agent");
    if (json::isObject(json::member(*task, "assignee")) ||
        json::isObject(json::member(*task, "review")) ||
        (agent && (json::isObject(json::member(*agent, "thread")) ||
                   json::isObject(json::member(*agent, "openedIn"))))) {
        return Verdict::refuse(409, "the task is with the day's agent");
    }
    const Json known = sessions(task);
    const std::string& sessionId = (*record)["sessionId"].get_ref<const std::string&>();
    for (const Json& stored : known) {
        if (json::isString(json::member(stored, "sessionId"), sessionId)) {
            // Only the stored record of the same session is compared. With a stored endedAt of
            // 2000, an ifOlderThan of 1500 is refused, while 2000 passes because the test is
            // strict.
            if (auto endedAt = number(json::member(stored, "endedAt"));
                endedAt && *endedAt > *olderThan) {
                return Verdict::refuse(409, "a newer session is on the task");
            }
            break;
        }
    }
    // A dismissed session is barred only from closing the task; the same post without a close
    // still updates the session list.
    if (close && containsString(json::member(*task, "agentDismissed"), sessionId)) {
        return Verdict::refuse(409, "the person reopened this session");
    }

    Json list = merge(known, *record);
    // The single field mirrors the front of the list, which is the session that ended last and not
    // necessarily the posted one. front() is valid because merge() always adds the incoming
    // record.
    Json patch{{"agentSessions", list}, {"agentSession", list.front()}};
    if (close) {
        patch["done"] = true;
        patch["agentDone"] = std::move(*close);
    }
    return Verdict::apply(std::move(patch));
}

// Tells the caller whether a finished thread leaves the task alone, sends it to review or closes
// it. The checks run from general to specific, and a thread that passes them but does not qualify
// for closing falls through to review.
AgentStatusDoor::ThreadTurn AgentStatusDoor::threadTurn(const Json& task, const Json& thread,
                                                        std::optional<double> endedAt,
                                                        const Json* branchValue) {
    if (!json::isString(json::member(thread, "owner"), "person") ||
        !json::isString(json::member(thread, "state"), "finished")) {
        return ThreadTurn::none();
    }
    if (json::isTrue(json::member(task, "done")) || json::isTrue(json::member(task, "archived")) ||
        json::isObject(json::member(task, "review"))) {
        return ThreadTurn::none();
    }
    // The caller's endedAt wins over the thread's own lastAt; without either there is no turn to
    // act on.
    std::optional<double> at = endedAt ? endedAt : number(json::member(thread, "lastAt"));
    if (!at) {
        return ThreadTurn::none();
    }
    if (auto reviewedAt = number(json::member(thread, "reviewedAt"))) {
        // A turn counts only if it is later than the last review: with reviewedAt 1000, a time of
        // 1000 gives nothing and 1001 goes on. A thread never reviewed just needs a time above
        // zero.
        if (!(*reviewedAt < *at)) {
            return ThreadTurn::none();
        }
    } else if (!(*at > 0)) {
        return ThreadTurn::none();
    }
    const std::string* threadSession = json::stringOf(json::member(thread, "sessionId"));
    // A missing session id becomes an empty string, which the closing condition below rejects, so
    // the thread goes to review.
    const std::string sessionId = threadSession ? *threadSession : std::string();
    const bool dismissed = containsString(json::member(task, "agentDismissed"), sessionId);
    const Json* engine = json::member(thread, "engine");
    if (json::isString(json::member(thread, "kind"), "opened") && !dismissed &&
        store::isEngine(engine) && !sessionId.empty()) {
        Json record{
            {"engine", *engine}, {"sessionId", sessionId}, {"at", static_cast<double>(*at)}};
        // These three names are kept out of the close record, but the task is closed all the same.
        if (auto name = branch(branchValue);
            name && *name != "main" && *name != "master" && *name != "HEAD") {
            record["branch"] = *name;
        }
        return ThreadTurn::close(*at, std::move(record));
    }
    return ThreadTurn::review(*at);
}

}  // namespace tovren

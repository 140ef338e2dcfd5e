// The write settings: turning writing on and off, choosing and switching the
// write calendar, taking over another machine's events, draining the remove
// queue; the previous calendar's clean-up, the wipe, and the answers to
// write problems.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "calendar/engine/CalendarEngine.h"
#include "calendar/engine/CalendarFailure.h"
#include "calendar/engine/CalendarISO.h"

namespace tovren {
namespace {

// Length of the window takeOverMarks reads, counted from the start of today. A selected event
// outside it is not found, and the take-over is refused as stale.
constexpr int settingsScanDays = 60;

// Calendar and source must match in the same entry. setWrite relies on this to accept a calendar
// whose title is not calendarTitle_.
bool hasEntry(const std::vector<RegisteredCalendar>& registered, const std::string& calendarId,
              const std::string& sourceId) {
    return std::any_of(registered.begin(), registered.end(), [&](const RegisteredCalendar& r) {
        return r.calendarId == calendarId && r.sourceId == sourceId;
    });
}

// The first registration of the calendar that says the engine created it.
bool createdByEngine(const std::vector<RegisteredCalendar>& registered,
                     const std::string& calendarId) {
    // One entry with the flag is enough, whatever its source. An unset flag counts as no, which
    // keeps that calendar from being removed.
    return std::any_of(registered.begin(), registered.end(), [&](const RegisteredCalendar& r) {
        return r.calendarId == calendarId && r.created.value_or(false);
    });
}

}  // namespace

// The settings methods add one to rev when they succeed, so a caller still holding 7 after a
// change to 8 is told its settings are stale. Call this before changing anything.
void CalendarEngine::checkSettingsTokens(std::int64_t expectRev) const {
    if (asking_) throw CalendarFailure(CalendarFailure::busy);
    if (expectRev != file_.rev) throw CalendarFailure(CalendarFailure::staleSettings);
}

// A table passed in replaces the stored one, even when it is empty; only nullopt falls back to the
// store. The prefixes keep the two kinds apart: key "a/b" in both tables becomes "timebox:a/b" and
// "focus:a/b".
std::map<std::string, std::string> CalendarEngine::trustedIdentities(
    const std::optional<std::map<std::string, std::string>>& owned,
    const std::optional<std::map<std::string, std::string>>& focus) const {
    // Gives the references below something to bind to when a table is missing, without copying the
    // tables.
    static const std::map<std::string, std::string> none;
    const auto& ownedTable = owned ? *owned : file_.ownedEventUIDs ? *file_.ownedEventUIDs : none;
    const auto& focusTable = focus ? *focus : file_.focusEventUIDs ? *file_.focusEventUIDs : none;
    std::map<std::string, std::string> out;
    for (const auto& [key, identity] : ownedTable) out["timebox:" + key] = identity;
    for (const auto& [key, identity] : focusTable) out["focus:" + key] = identity;
    return out;
}

// Turning off returns early from the first branch. Turning on checks access, account and calendar
// first, then changes the stored settings, and saves them together with any take-over at the end.
CalendarState CalendarEngine::setWrite(bool on, const std::optional<std::string>& account,
                                       const std::optional<std::string>& calendarId,
                                       const std::vector<ForeignSelection>& takeOver,
                                       std::optional<bool> keep, std::int64_t expectRev) {
    checkSettingsTokens(expectRev);
    CalendarWrite& write = file_.write;

    if (!on) {
        // There is no default for keep: the caller has to say what happens to the events already
        // written.
        if (!keep) throw CalendarFailure(CalendarFailure::invalid);
        runningSet_.reset();
        pendingSet_.reset();
        write.on = false;
        file_.defaultWrite = "off";
        file_.focusEvents = false;
        file_.ackedSeq = file_.changeSeq;
        file_.changes.clear();
        if (!*keep && write.calendarId) {
            std::vector<std::string> ids = adapter_->ownMarkedIDs(
                *write.calendarId, file_.deviceId, trustedIdentities(std::nullopt, std::nullopt));
            std::map<std::string, std::string> identities;
            for (const std::string& id : ids) {
                // An event gone meanwhile keeps no identity; the drain skips it.
                if (std::optional<RawEventRecord> record = adapter_->resolveItem(id)) {
                    identities[id] = eventIdentity(record->event);
                }
            }
            // Holds the identities as they are now, because finishRemoveQueue skips an id that has
            // none.
            file_.removeQueue =
                RemoveQueue{*write.calendarId, std::move(ids), std::move(identities)};
        }
        file_.map.clear();
        write.problem.reset();
        file_.rev += 1;
        // Saved with the queue before the first deletion, so if the drain stops half way the work
        // is still on disk and can be run again.
        persist();
        // Also drains a queue left from earlier when there was no write calendar to build a new
        // one from.
        if (!*keep) finishRemoveQueue();
        return state();
    }

    if (access() != CalendarAccess::full) throw CalendarFailure(CalendarFailure::noAccess);
    // While the previous calendar waits, writing stays in its account.
    if (write.previous && account != write.account) {
        throw CalendarFailure(CalendarFailure::previousPending);
    }
    std::map<std::string, std::string> sources = adapter_->sourcesForWriting();
    // The first available of: the account asked for, the stored one, "icloud" if the adapter
    // offers it, and "local". With nothing asked or stored and only "local" on offer, the result
    // is "local".
    std::string chosenAccount = account                      ? *account
                                : write.account              ? *write.account
                                : sources.contains("icloud") ? "icloud"
                                                             : "local";
    auto source = sources.find(chosenAccount);
    if (source == sources.end()) {
        // The problem is saved before throwing so that it outlasts the failed call. rev is not
        // raised, so the caller's expectRev stays valid for another try.
        write.problem = "no-source";
        persist();
        throw CalendarFailure(CalendarFailure::problem);
    }
    const std::string sourceId = source->second;

    // Has to be read before calendarForWriting: the registration below treats an id absent from
    // this list as a calendar made by that call.
    std::vector<MacCalendar> calendars = adapter_->calendars();
    bool registered = false;
    if (calendarId) {
        auto named = std::find_if(calendars.begin(), calendars.end(),
                                  [&](const MacCalendar& c) { return c.id == *calendarId; });
        // A calendar's accountId is compared with the source id, not with the account name chosen
        // above.
        if (named == calendars.end() || named->accountId != sourceId || !named->writable) {
            throw CalendarFailure(CalendarFailure::invalid);
        }
        registered = hasEntry(file_.registered, *calendarId, sourceId);
        // A calendar with another title is accepted only if it is already registered under this
        // source.
        if (named->title != calendarTitle_ && !registered) {
            throw CalendarFailure(CalendarFailure::invalid);
        }
    }

    std::string newId;
    try {
        newId = adapter_->calendarForWriting(sourceId, calendarId, registered);
    } catch (const CalendarFailure& failure) {
        // Only this failure value becomes a stored problem; others pass through and leave the
        // settings untouched.
        if (failure.value() != CalendarFailure::problem) throw;
        write.problem = "several-tovren";
        persist();
        throw;
    }

    // Taken before write.on is set below, since both the calendar switch and the take-over
    // handling depend on the earlier value.
    const bool wasOn = write.on;
    if (wasOn && write.calendarId && *write.calendarId != newId && write.sourceId &&
        write.account) {
        // The former calendar keeps what was mirrored into it until the page
        // keeps or clears it; a previous calendar still waiting is forgotten.
        write.previous =
            PreviousCalendar{*write.calendarId, *write.account,       *write.sourceId,
                             file_.map,         file_.ownedEventUIDs, file_.focusEventUIDs};
        file_.map.clear();
        // Emplaced as empty tables rather than reset to unset: takeOverMarks records an identity
        // only when the table exists, so a take-over in the same call would otherwise leave none.
        file_.ownedEventUIDs.emplace();
        file_.focusEventUIDs.emplace();
        file_.personOwnedKeys.emplace();
        file_.changes.clear();
        file_.leftForeignKeys.emplace();
        // Matches the change list cleared above: nothing from before the switch stays outstanding
        // for the new calendar.
        file_.ackedSeq = file_.changeSeq;
        runningSet_.reset();
        pendingSet_.reset();
    }

    write.on = true;
    write.account = chosenAccount;
    write.calendarId = newId;
    write.sourceId = sourceId;
    write.problem.reset();

    std::vector<std::string> left = file_.leftForeignKeys.value_or(std::vector<std::string>{});
    // Saving without a selection while writing was already on counts as leaving the foreign events
    // alone. Their keys join those left earlier, without duplicates: {a/1} stored and {a/1, b/2}
    // found gives {a/1, b/2}.
    if (takeOver.empty() && wasOn) {
        std::set<std::string> keys = foreignKeys(newId);
        if (!keys.empty()) {
            keys.insert(left.begin(), left.end());
            file_.leftForeignKeys = std::vector<std::string>(keys.begin(), keys.end());
        }
    } else {
        // A key that is now taken over is no longer left behind. With no selection, as when
        // writing is first turned on, nothing is erased.
        std::erase_if(left, [&](const std::string& key) {
            return std::any_of(takeOver.begin(), takeOver.end(), [&](const ForeignSelection& s) {
                return s.taskId + "/" + s.sessionUid == key;
            });
        });
        file_.leftForeignKeys = std::move(left);
    }

    // Looks at the calendar id alone, so an existing entry keeps its created flag. A calendar made
    // on the first run is listed on the next, and a new entry would then wrongly say it was not
    // created here.
    if (std::none_of(file_.registered.begin(), file_.registered.end(),
                     [&](const RegisteredCalendar& r) { return r.calendarId == newId; })) {
        bool listed = std::any_of(calendars.begin(), calendars.end(),
                                  [&](const MacCalendar& c) { return c.id == newId; });
        file_.registered.push_back(RegisteredCalendar{newId, sourceId, !listed});
    }

    // Runs after the calendar is registered and before the save, so one write to disk covers the
    // settings and the new map entries.
    if (!takeOver.empty()) takeOverMarks(takeOver, newId);

    file_.defaultWrite = "applied";
    file_.rev += 1;
    persist();
    return state();
}

// The first pass only checks, the second changes the calendar. planned[i] belongs to selections[i]
// and points into records, so neither the order nor that vector may change between the passes.
void CalendarEngine::takeOverMarks(const std::vector<ForeignSelection>& selections,
                                   const std::string& calendarId) {
    SystemTime from = startOfToday();
    SystemTime to = calendarDaysAfter(from, settingsScanDays);
    std::vector<RawEventRecord> records = adapter_->events(from, to, {calendarId});

    // Every selection must name exactly one ordinary event before any is
    // re-marked.
    std::vector<const RawEventRecord*> planned;
    for (const ForeignSelection& selection : selections) {
        const Mark wanted{Mark::Kind::timebox, selection.deviceId, selection.taskId,
                          selection.sessionUid};
        const RawEventRecord* match = nullptr;
        int count = 0;
        for (const RawEventRecord& record : records) {
            // The whole mark has to agree: kind, device, task and session. Unmarked events never
            // match.
            if (record.event.mark != wanted) continue;
            ++count;
            match = &record;
        }
        // Refuses both a missing event (0) and a duplicate (2 or more). The count is tested first,
        // so match is not null when it is read.
        if (count != 1 || match->event.recurring) throw CalendarFailure(CalendarFailure::stale);
        planned.push_back(match);
    }

    for (std::size_t i = 0; i < selections.size(); ++i) {
        const ForeignSelection& selection = selections[i];
        const RawCalendarEvent& event = planned[i]->event;
        const std::string identity = eventIdentity(event);
        const Mark own{Mark::Kind::timebox, file_.deviceId, selection.taskId, selection.sessionUid};
        // The mark can be dereferenced because the first pass compared it with a real one. The
        // adapter gets both the mark expected on the event and the one to replace it.
        adapter_->takeOver(event.itemId, calendarId, identity, *event.mark, own);
        const std::string key = selection.taskId + "/" + selection.sessionUid;
        // Starts the map entry from the values the event has now, with "" for a missing title.
        MirrorValues confirmed(CalendarISO::string(event.start), CalendarISO::string(event.end),
                               event.title.value_or(""), event.free ? "free" : "busy");
        file_.map[key] = MapEntry{event.itemId,     std::move(confirmed), std::nullopt, 0,
                                  selection.taskId, selection.sessionUid};
        if (file_.ownedEventUIDs) (*file_.ownedEventUIDs)[key] = identity;
    }
}

// Can be called again after a failure: the stored queue is cleared only after the deletions, so an
// exception from one of them leaves it in place and the next call starts from the top.
void CalendarEngine::finishRemoveQueue() {
    if (!file_.removeQueue) return;
    // A copy, because the stored queue is reset before saving and has to be put back if the save
    // fails.
    const RemoveQueue queue = *file_.removeQueue;
    if (queue.identities && !queue.identities->empty()) {
        for (const std::string& id : queue.itemIds) {
            auto identity = queue.identities->find(id);
            // Without a recorded identity there is nothing to check the event against, so it is
            // left in the calendar.
            if (identity == queue.identities->end()) continue;
            adapter_->deleteOwn(id, queue.calendarId, file_.deviceId, identity->second);
        }
    }
    if (createdByEngine(file_.registered, queue.calendarId)) {
        adapter_->removeCalendarIfEmpty(queue.calendarId);
    }
    // A queue that could not be cleared on disk stays in memory too, so the
    // next save does not drop it while the disk still holds it.
    file_.removeQueue.reset();
    try {
        persist();
    } catch (...) {
        file_.removeQueue = queue;
        throw;
    }
}

// With keep the former calendar is only forgotten and its events stay. Otherwise they are deleted
// directly, without a queue; an exception leaves the previous entry in place, so the call can be
// repeated.
CalendarState CalendarEngine::cleanupPrevious(bool keep, std::int64_t expectRev) {
    checkSettingsTokens(expectRev);
    if (!file_.write.previous) throw CalendarFailure(CalendarFailure::invalid);
    if (!keep) {
        // Missing tables are passed on as empty maps below. Passing nullopt would make
        // trustedIdentities use the current calendar's tables instead. The reference must not
        // outlive the reset further down.
        const PreviousCalendar& previous = *file_.write.previous;
        // Only what was recorded for that calendar is trusted there.
        std::map<std::string, std::string> identities = trustedIdentities(
            previous.ownedEventUIDs.value_or(std::map<std::string, std::string>{}),
            previous.focusEventUIDs.value_or(std::map<std::string, std::string>{}));
        for (const std::string& id :
             adapter_->ownMarkedIDs(previous.calendarId, file_.deviceId, identities)) {
            // The id may have disappeared since the list was made. For one still there, the
            // identity is taken from the event as it is now.
            std::optional<RawEventRecord> record = adapter_->resolveItem(id);
            if (!record) continue;
            adapter_->deleteOwn(id, previous.calendarId, file_.deviceId,
                                eventIdentity(record->event));
        }
        if (createdByEngine(file_.registered, previous.calendarId)) {
            adapter_->removeCalendarIfEmpty(previous.calendarId);
        }
    }
    file_.write.previous.reset();
    file_.rev += 1;
    persist();
    return state();
}

// Cleans the calendars while the old store still knows what was written, and only then replaces
// the store. Without full access the calendar steps are skipped, but the store is still replaced.
Json CalendarEngine::wipe() {
    runningSet_.reset();
    pendingSet_.reset();
    auto empty = [](const std::optional<std::map<std::string, std::string>>& table) {
        return !table || table->empty();
    };
    // Judged before anything changes. Without full access the reply says the events are gone only
    // if the store shows no trace of any.
    bool eventsRemoved = !file_.write.on && !file_.write.previous && !file_.removeQueue &&
                         empty(file_.ownedEventUIDs) && empty(file_.focusEventUIDs);

    std::optional<CalendarAccess> level;
    try {
        level = access();
    } catch (const std::exception&) {
        // Without a permission answer the store is left as it is.
    }
    if (level == CalendarAccess::full) {
        // Passes the current rev each time because each step raises it: starting at 5, this call
        // gets 5 and leaves 6, which is what setWrite then gets.
        if (file_.write.previous) cleanupPrevious(false, file_.rev);
        if (file_.write.on) {
            setWrite(false, std::nullopt, std::nullopt, {}, false, file_.rev);
        } else {
            // setWrite drains the queue itself, so only the case where writing is already off
            // needs this call.
            finishRemoveQueue();
        }
        eventsRemoved = true;
    }

    // Built separately and moved in whole, so any field not copied here falls back to what the
    // constructor gives. Only the hardware id, the last access and the access generation carry
    // over.
    CalendarFile fresh(file_.hardwareUuid);
    fresh.lastAccess = file_.lastAccess;
    // Raised so that replies from events() made before the wipe carry a different accessGen from
    // later ones.
    fresh.accessGen = file_.accessGen + 1;
    fresh.defaultWrite = "off";
    fresh.ownedEventUIDs.emplace();
    fresh.focusEventUIDs.emplace();
    fresh.meetings.emplace();
    file_ = std::move(fresh);
    persist();
    if (onPoke) onPoke();
    return Json{{"ok", true}, {"eventsRemoved", eventsRemoved}};
}

// Accepts a retry after "write-failed", and "keep" or "remove" for "mass-delete". Any other
// combination is refused as staleGuard.
CalendarState CalendarEngine::answerProblem(const std::string& problem, const std::string& choice,
                                            const std::optional<std::string>& guardId,
                                            std::int64_t expectRev) {
    checkSettingsTokens(expectRev);
    CalendarWrite& write = file_.write;

    if (problem == "write-failed" && choice == "retry") {
        if (write.problem != "write-failed") throw CalendarFailure(CalendarFailure::invalid);
        write.problem.reset();
        write.problemCount.reset();
        // Each entry starts again from zero failures, not only those that had failed.
        for (auto& [key, entry] : file_.map) entry.failures = 0;
        file_.rev += 1;
        persist();
        if (onPoke) onPoke();
        return state();
    }

    if (problem != "mass-delete" || (choice != "keep" && choice != "remove")) {
        throw CalendarFailure(CalendarFailure::staleGuard);
    }
    // The answer has to name the question that is open now; an id from an earlier question is
    // refused.
    if (!write.guardQuestion || !guardId || *guardId != write.guardQuestion->guardId) {
        throw CalendarFailure(CalendarFailure::staleGuard);
    }
    if (choice == "keep") {
        // Keeping the events means turning writing off without deleting. rev has not moved since
        // the check above, so expectRev is still good for the second one.
        return setWrite(false, std::nullopt, std::nullopt, {}, true, expectRev);
    }

    const DeleteGuard question = *write.guardQuestion;
    // The answer holds only for the change state the question was asked about: asked at 41 with
    // changeSeq now at 42, it is refused.
    if (!question.changeSeq || *question.changeSeq != file_.changeSeq || !write.calendarId) {
        throw CalendarFailure(CalendarFailure::staleGuard);
    }
    // A running set that already exists is kept; a new one is built only when there is none.
    if (!runningSet_) {
        runningSet_ = BatchToken{epoch_, acceptedRev_, *question.changeSeq, *write.calendarId};
    }
    std::set<std::string> allowed(question.keys.begin(), question.keys.end());
    // Set before reconcile runs, with the same values that are passed to it below, and dropped
    // only when reconcile returns false.
    pendingSet_ = PendingSet{{}, "busy", std::nullopt, allowed, true};
    write.problem.reset();
    write.problemCount.reset();
    // Clears the question so that the same guardId cannot be answered twice.
    write.guardQuestion.reset();
    file_.rev += 1;
    persist();
    if (!reconcile({}, "busy", std::nullopt, allowed, true)) pendingSet_.reset();
    return state();
}

}  // namespace tovren

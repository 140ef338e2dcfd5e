// Timebox sync: the page's plan accepted against its tokens, the mass-delete
// pause, and the reconcile pass that writes it in journalled batches.
#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>

#include "calendar/engine/CalendarEngine.h"
#include "calendar/engine/CalendarFailure.h"
#include "calendar/engine/CalendarISO.h"
#include "calendar/engine/CalendarText.h"
#include "support/Crypto.h"
#include "support/ZonedCalendar.h"

namespace tovren {
namespace {

constexpr int syncScanDays = 60;
// A sync that would delete this many events or more, while fewer than twice
// as many mirrored events lie ahead, waits for the page's answer.
constexpr std::size_t massDeleteMinimum = 20;
constexpr std::int64_t failureLimit = 3;

bool holds(const std::optional<std::vector<std::string>>& list, const std::string& key) {
    return list && std::find(list->begin(), list->end(), key) != list->end();
}

std::optional<std::string> knownItemId(const std::string& itemId) {
    if (itemId.empty()) return std::nullopt;
    return itemId;
}

MirrorTime syncObservedTimes(const RawCalendarEvent& event) {
    return MirrorTime{CalendarISO::string(event.start), CalendarISO::string(event.end)};
}

// The event no longer shows what was confirmed for it: moved, retitled or
// without a title.
bool editedByPerson(const RawCalendarEvent& event, const MirrorValues& confirmed) {
    if (CalendarEngine::differs(syncObservedTimes(event), MirrorTime{confirmed.start, confirmed.end}))
        return true;
    return !event.title || !calendartext::equal(*event.title, confirmed.title);
}

}  // namespace

struct CalendarEngine::BatchAction {
    std::string key;
    // "create", "update" or "delete".
    std::string kind;
    // Absent exactly for "create".
    std::optional<std::string> itemId;
    std::string mark;
    // Absent exactly for "delete".
    std::optional<MirrorValues> target;
};

Json CalendarEngine::sync(const std::string& epoch, std::int64_t rev, const std::string& stateId,
                          std::int64_t basedOnChangeSeq, const std::vector<TimeboxItem>& items,
                          const std::string& availability,
                          std::optional<std::int64_t> reminderMin) {
    std::map<std::string, TimeboxItem> desired;
    for (const TimeboxItem& item : items) desired.emplace(item.key, item);
    if (desired.size() < items.size()) throw CalendarFailure(CalendarFailure::invalid);
    if (epoch != epoch_) throw CalendarFailure(CalendarFailure::staleEpoch);
    if (access() != CalendarAccess::full) throw CalendarFailure(CalendarFailure::noAccess);
    recoverJournal();
    if (rev <= acceptedRev_) throw CalendarFailure(CalendarFailure::stale);
    if (stateId != file_.stateId || basedOnChangeSeq != file_.changeSeq ||
        file_.ackedSeq != basedOnChangeSeq) {
        throw CalendarFailure(CalendarFailure::stale);
    }
    if (!file_.write.on || !file_.write.calendarId)
        throw CalendarFailure(CalendarFailure::writeOff);
    if (file_.write.problem && *file_.write.problem != "mass-delete") {
        throw CalendarFailure(CalendarFailure::problem);
    }

    acceptedRev_ = rev;
    runningSet_ = BatchToken{epoch, rev, file_.changeSeq, *file_.write.calendarId};
    pendingSet_.reset();
    if (file_.write.guardQuestion || file_.write.problem) unsaved_ = true;
    file_.write.guardQuestion.reset();
    file_.write.problem.reset();

    // Only events still ahead count, both as deletions and as the mirrored
    // events they are weighed against.
    const SystemTime today = startOfToday();
    std::vector<std::string> deletions;  // ascending: the map is ordered
    std::size_t live = 0;
    for (const auto& [key, entry] : file_.map) {
        if (!entry.confirmed) continue;
        std::optional<SystemTime> end = CalendarISO::parse(entry.confirmed->end);
        if (!end || *end <= today) continue;
        ++live;
        if (!desired.contains(key)) deletions.push_back(key);
    }
    if (deletions.size() >= massDeleteMinimum && live < 2 * deletions.size()) {
        file_.write.problem = "mass-delete";
        file_.write.problemCount = static_cast<std::int64_t>(deletions.size());
        DeleteGuard question;
        question.guardId = makeUuid();
        question.count = static_cast<std::int64_t>(deletions.size());
        question.keys = std::move(deletions);
        question.epoch = epoch;
        question.rev = rev;
        question.changeSeq = file_.changeSeq;
        file_.write.guardQuestion = std::move(question);
        persist();
        return Json{{"ok", true}, {"paused", "mass-delete"}};
    }

    if (reconcile(desired, availability, reminderMin, std::nullopt, false)) {
        pendingSet_ =
            PendingSet{std::move(desired), availability, reminderMin, std::nullopt, false};
    }
    return Json{{"ok", true}};
}

void CalendarEngine::continueBatch() {
    if (!pendingSet_) return;
    if (!runningSet_ || !valid(*runningSet_)) {
        pendingSet_.reset();
        return;
    }
    // A copy: the pass may clear the pending set while it runs.
    PendingSet set = *pendingSet_;
    bool more = reconcile(set.items, set.availability, set.reminderMin, set.allowedDeletes,
                          set.deletionsOnly);
    if (!more) pendingSet_.reset();
}

bool CalendarEngine::valid(const BatchToken& token) {
    return token.epoch == epoch_ && token.rev == acceptedRev_ &&
           file_.changeSeq == token.changeSeq && file_.write.on && !file_.write.problem &&
           file_.write.calendarId == token.calendarId && adapter_->access() == CalendarAccess::full;
}

std::set<std::string> CalendarEngine::foreignKeys(const std::string& calendarId) {
    SystemTime from = startOfToday();
    SystemTime to = calendarDaysAfter(from, syncScanDays);
    return foreignKeys(adapter_->events(from, to, {calendarId}));
}

std::set<std::string> CalendarEngine::foreignKeys(
    const std::vector<RawEventRecord>& records) const {
    std::set<std::string> keys;
    for (const RawEventRecord& record : records) {
        const std::optional<Mark>& mark = record.event.mark;
        if (mark && mark->kind == Mark::Kind::timebox && mark->deviceId != file_.deviceId &&
            mark->sessionUid) {
            keys.insert(mark->taskId + "/" + *mark->sessionUid);
        }
    }
    return keys;
}

bool CalendarEngine::reconcile(const std::map<std::string, TimeboxItem>& items,
                               const std::string& availability,
                               std::optional<std::int64_t> reminderMin,
                               const std::optional<std::set<std::string>>& allowedDeletes,
                               bool deletionsOnly) {
    if (!file_.write.calendarId || !runningSet_) return false;
    const std::string calendarId = *file_.write.calendarId;
    const BatchToken token = *runningSet_;
    const SystemTime today = startOfToday();
    // What an earlier batch of this sync left of its read, taken whatever
    // this one ends with: only a batch that stops at the limit leaves one.
    std::optional<AheadRead> earlier = std::move(aheadRead_);
    aheadRead_.reset();
    std::vector<BatchAction> batch;
    bool full = false;
    auto stillValid = [&] { return runningSet_ && valid(*runningSet_); };

    // First walk: mirrored keys the plan no longer holds (a copy of them:
    // the walk removes entries).
    std::vector<std::pair<std::string, MapEntry>> mirrored;
    for (const auto& [key, entry] : file_.map) {
        if (!items.contains(key)) mirrored.emplace_back(key, entry);
    }
    for (const auto& [key, entry] : mirrored) {
        if (!stillValid()) return false;
        if (!entry.confirmed) {
            file_.map.erase(key);  // nothing known to be in the store
            unsaved_ = true;
            continue;
        }
        std::optional<SystemTime> end = CalendarISO::parse(entry.confirmed->end);
        if (end && *end <= today) {
            file_.map.erase(key);  // in the past: left as it is
            unsaved_ = true;
            continue;
        }
        if (hasUnackedChange(key)) continue;
        if (allowedDeletes && !allowedDeletes->contains(key)) continue;
        if (batch.size() >= batchLimit) {
            full = true;
            break;
        }
        std::string mark = timeboxMark(entry.taskId, entry.sessionUid);
        std::optional<RawEventRecord> found =
            findByMarkOrID(knownItemId(entry.itemId), mark, calendarId, false);
        if (!found) {
            recordChange(key, entry, std::nullopt, std::nullopt);
            persist();
            return false;
        }
        const RawCalendarEvent& event = found->event;
        if (event.recurring) {
            stopManagingRecurring(key);
            unsaved_ = true;
            continue;
        }
        if (event.allDay) {
            recordChange(key, entry, std::nullopt, event.title);
            persist();
            return false;
        }
        if (editedByPerson(event, *entry.confirmed)) {
            recordChange(key, entry, syncObservedTimes(event), event.title);
            persist();
            return false;
        }
        batch.push_back(BatchAction{key, "delete", event.itemId, std::move(mark), std::nullopt});
    }

    // The write calendar's days ahead, for the other machines' timeboxes and,
    // when a creation is about to be planned, this device's own marked
    // events: read once for a sync and all its batches, and only once a key
    // needs a write. A later batch starts from the read of the one before
    // (or of a detection pass since), which differs from the store only by
    // what those batches wrote: keys they confirmed, which need nothing more.
    const SystemTime scanEnd = calendarDaysAfter(today, syncScanDays);
    std::optional<std::vector<RawEventRecord>> aheadRecords;
    auto ahead = [&]() -> const std::vector<RawEventRecord>& {
        if (!aheadRecords) {
            if (earlier && earlier->token == token && earlier->days == Span{today, scanEnd}) {
                aheadRecords = std::move(earlier->records);
            } else {
                aheadRecords = adapter_->events(today, scanEnd, {calendarId});
            }
        }
        return *aheadRecords;
    };

    // This device's marked events by the key of their mark: those ahead
    // first, then those on the days of a timebox that lies elsewhere. A
    // series is never taken for a timebox's event.
    std::vector<Span> ownRead;
    std::map<std::pair<std::string, std::string>, std::string> ownByKey;
    auto takeOwn = [&](const std::vector<RawEventRecord>& records, Span span) {
        for (const RawEventRecord& record : records) {
            const RawCalendarEvent& event = record.event;
            const std::optional<Mark>& mark = event.mark;
            if (event.recurring || !mark || mark->kind != Mark::Kind::timebox ||
                mark->deviceId != file_.deviceId || !mark->sessionUid) {
                continue;
            }
            ownByKey.try_emplace({mark->taskId, *mark->sessionUid}, event.itemId);
        }
        ownRead.push_back(span);
    };
    auto ownEvent = [&](const TimeboxItem& item,
                        const std::string& mark) -> std::optional<std::string> {
        std::optional<Mark> wanted = Mark::parse(mark);
        if (!wanted || !wanted->sessionUid) return std::nullopt;
        if (ownRead.empty()) takeOwn(ahead(), Span{today, scanEnd});
        if (std::optional<SystemTime> start = CalendarISO::parse(item.start)) {
            bool covered = std::any_of(ownRead.begin(), ownRead.end(), [&](const Span& span) {
                return *start >= span.first && *start < span.second;
            });
            if (!covered) {
                SystemTime day = zoned::startOfDay(*start, zone());
                SystemTime to = calendarDaysAfter(day, syncScanDays);
                takeOwn(adapter_->events(day, to, {calendarId}), Span{day, to});
            }
        }
        auto found = ownByKey.find({wanted->taskId, *wanted->sessionUid});
        if (found == ownByKey.end()) return std::nullopt;
        return found->second;
    };

    // Second walk: the plan's keys.
    std::optional<std::set<std::string>> foreign;
    static const std::map<std::string, TimeboxItem> nothing;
    const std::map<std::string, TimeboxItem>& desired = deletionsOnly ? nothing : items;
    for (const auto& [key, item] : desired) {
        if (holds(file_.personOwnedKeys, key) || holds(file_.leftForeignKeys, key)) continue;
        MirrorValues target(item, availability, reminderMin);
        auto existing = file_.map.find(key);
        // Mirrored as planned: skipped whoever else marks the key, without
        // a look at the store.
        if (existing != file_.map.end() && existing->second.confirmed &&
            *existing->second.confirmed == target) {
            continue;
        }
        if (!foreign) foreign = foreignKeys(ahead());
        if (foreign->contains(key)) continue;
        if (!stillValid()) return false;
        if (hasUnackedChange(key)) continue;
        if (batch.size() >= batchLimit) {
            full = true;
            break;
        }
        std::string mark = timeboxMark(item.taskId, item.sessionUid);
        std::optional<std::string> inHand;
        if (existing != file_.map.end()) inHand = knownItemId(existing->second.itemId);

        if (existing != file_.map.end() && !existing->second.confirmed) {
            // A write never confirmed, or an event a person removed: find
            // out what is there now.
            std::optional<RawEventRecord> found =
                findByMarkOrID(knownItemId(existing->second.itemId), mark, calendarId, false);
            std::string itemId = found ? found->event.itemId : "";
            if (existing->second.itemId != itemId) {
                existing->second.itemId = std::move(itemId);
                unsaved_ = true;
            }
            inHand = found ? std::optional<std::string>(found->event.itemId) : std::nullopt;
        }
        if (!inHand) {
            std::optional<std::string> own;
            if (std::optional<RawEventRecord> found =
                    findByMarkOrID(std::nullopt, mark, calendarId, false)) {
                own = found->event.itemId;
            } else {
                // An event with this device's mark for the key is ours even
                // when its identity was forgotten (a switch of calendars
                // and back, a calendar lost and found again): writing a
                // second one would show the timebox twice.
                own = ownEvent(item, mark);
            }
            if (own) {
                file_.map[key] =
                    MapEntry{*own, std::nullopt, std::nullopt, 0, item.taskId, item.sessionUid};
                inHand = own;
                unsaved_ = true;
            }
        } else if (existing != file_.map.end() && existing->second.confirmed) {
            MapEntry& entry = existing->second;
            std::optional<RawEventRecord> found = findByMarkOrID(inHand, mark, calendarId, false);
            if (!found) {
                recordChange(key, MapEntry(entry), std::nullopt, std::nullopt);
                persist();
                return false;
            }
            const RawCalendarEvent& event = found->event;
            if (event.recurring) {
                stopManagingRecurring(key);
                unsaved_ = true;
                continue;
            }
            if (event.itemId != entry.itemId) {
                entry.itemId = event.itemId;
                inHand = event.itemId;
                unsaved_ = true;
            }
            if (editedByPerson(event, *entry.confirmed)) {
                recordChange(key, MapEntry(entry), syncObservedTimes(event), event.title);
                persist();
                return false;
            }
        }

        if (!file_.map.contains(key)) {
            file_.map[key] =
                MapEntry{"", std::nullopt, std::nullopt, 0, item.taskId, item.sessionUid};
        }
        batch.push_back(BatchAction{key, inHand ? "update" : "create", inHand, std::move(mark),
                                    std::move(target)});
    }

    if (batch.empty()) {
        // A pass that found nothing to write saves only what it settled.
        if (unsaved_) persist();
        return false;
    }
    executeBatch(batch, calendarId);
    if (full && aheadRecords) {
        aheadRead_ = AheadRead{token, Span{today, scanEnd}, std::move(*aheadRecords)};
    }
    return full;
}

void CalendarEngine::executeBatch(std::vector<BatchAction>& batch, const std::string& calendarId) {
    // Write ahead: every action is on disk before the store sees any.
    for (const BatchAction& action : batch) {
        file_.map.at(action.key).op = JournalOp{action.kind, action.target};
    }
    persist();

    std::map<std::string, std::string> returned;
    std::exception_ptr storeError;
    try {
        for (const BatchAction& action : batch) {
            if (action.kind == "delete") {
                adapter_->remove(*action.itemId, calendarId, action.mark, file_.deviceId);
            } else {
                returned[action.key] = adapter_->upsert(action.itemId, calendarId, action.mark,
                                                        file_.deviceId, *action.target);
            }
        }
        adapter_->commit();
    } catch (...) {
        storeError = std::current_exception();
    }

    if (storeError) {
        // Nothing half-written stays staged; then settle the journal against
        // what the store really holds and count the failure on every key.
        adapter_->reset();
        try {
            recoverJournal();
        } catch (...) {
            // The entries keep their ops for the next recovery.
        }
        for (const BatchAction& action : batch) {
            auto it = file_.map.find(action.key);
            if (it == file_.map.end()) continue;
            it->second.failures += 1;
            if (it->second.failures >= failureLimit) file_.write.problem = "write-failed";
        }
        if (file_.write.problem == "write-failed") {
            file_.write.problemCount = static_cast<std::int64_t>(std::count_if(
                file_.map.begin(), file_.map.end(),
                [](const auto& pair) { return pair.second.failures >= failureLimit; }));
        }
        persist();
        std::rethrow_exception(storeError);
    }

    // Confirm each write with the event the store now holds under the id it
    // answered (or by the mark): no second read of the days ahead.
    for (const BatchAction& action : batch) {
        if (action.kind == "delete") {
            file_.map.erase(action.key);
            continue;
        }
        std::optional<std::string> id;
        if (auto it = returned.find(action.key); it != returned.end()) id = it->second;
        std::optional<RawEventRecord> found = findByMarkOrID(
            id && !id->empty() ? id : std::nullopt, action.mark, calendarId, false);
        MapEntry& entry = file_.map.at(action.key);
        entry.itemId = found ? found->event.itemId : id.value_or("");
        if (file_.ownedEventUIDs) {
            if (found && found->event.uid) {
                (*file_.ownedEventUIDs)[action.key] = *found->event.uid;
            } else if (id) {
                (*file_.ownedEventUIDs)[action.key] = "item:" + *id;
            }
        }
        entry.confirmed = action.target;
        entry.op.reset();
        entry.failures = 0;
    }
    persist();
}

}  // namespace tovren

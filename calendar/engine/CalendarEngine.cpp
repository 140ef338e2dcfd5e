// The engine core: loading or replacing the state document, saving it,
// the page-document tokens, the access level and the command receipts.
#include "calendar/engine/CalendarEngine.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "calendar/engine/CalendarFailure.h"
#include "calendar/engine/CalendarJson.h"
#include "support/SystemTimeZone.h"
#include "support/Clock.h"
#include "support/Crypto.h"
#include "support/ZonedCalendar.h"

namespace tovren {
namespace {

constexpr std::size_t receiptLimit = 100;

}  // namespace

// The schema is judged before the machine: a document with another schema is backed up even if it
// came from elsewhere, while a readable one from another machine is replaced without a backup.
// Only decoding errors are handled here; failures of the store reach the caller.
CalendarFile CalendarEngine::loadDocument(CalendarFileStore& store,
                                          const std::string& hardwareUuid) {
    std::optional<std::string> bytes = store.load();
    if (!bytes) return CalendarFile(hardwareUuid);
    std::optional<CalendarFile> decoded;
    try {
        decoded = CalendarFile::decode(*bytes);
    } catch (const CalendarJsonError&) {
        decoded.reset();
    }
    if (!decoded || decoded->schema != 1) {
        // Keep what we cannot use before a fresh document replaces it.
        store.backupUnknown(*bytes);
        return CalendarFile(hardwareUuid);
    }
    // A document written on another machine starts afresh; its marks and
    // maps mean nothing here.
    if (decoded->hardwareUuid != hardwareUuid) return CalendarFile(hardwareUuid);
    return std::move(*decoded);
}

// The document is loaded through the member fileStore_, because the parameter has been moved from
// by then. This relies on fileStore_ being declared before file_.
CalendarEngine::CalendarEngine(std::shared_ptr<CalendarAdapter> adapter,
                               std::shared_ptr<CalendarFileStore> fileStore,
                               std::string hardwareUuid, std::string calendarTitle,
                               CalendarEnvironment environment)
    : adapter_(std::move(adapter)),
      fileStore_(std::move(fileStore)),
      calendarTitle_(std::move(calendarTitle)),
      environment_(std::move(environment)),
      file_(loadDocument(*fileStore_, hardwareUuid)),
      epoch_(makeUuid()) {
    if (!environment_.clock) environment_.clock = &SystemClock::shared();
    if (!environment_.timeZone) environment_.timeZone = [] { return systemTimeZoneName(); };
    // Maps missing from the loaded document become empty ones, so they hold a value from here on.
    if (!file_.ownedEventUIDs) file_.ownedEventUIDs.emplace();
    if (!file_.focusEventUIDs) file_.focusEventUIDs.emplace();
    if (!file_.meetings) file_.meetings.emplace();
    file_.accessGen += 1;
    persist();
}

void CalendarEngine::persist() {
    fileStore_->save(file_.encode());
    // Reached only when save() returns; if it throws, the flag stays as it was.
    unsaved_ = false;
}

SystemTime CalendarEngine::now() const { return environment_.clock->now(); }

std::string CalendarEngine::zone() const { return environment_.timeZone(); }

SystemTime CalendarEngine::startOfToday() const { return zoned::startOfDay(now(), zone()); }

// Across a daylight-saving change one calendar day can last 23 or 25 hours, which the zone
// calculation takes into account.
SystemTime CalendarEngine::calendarDaysAfter(SystemTime t, int days) const {
    return zoned::addDays(t, days, zone());
}

// The document is left alone, so the receipts in it still answer commands repeated after a page
// reload.
void CalendarEngine::beginDocument() {
    epoch_ = makeUuid();
    acceptedRev_ = 0;
    runningSet_.reset();
    pendingSet_.reset();
}

CalendarAccess CalendarEngine::access() {
    CalendarAccess level = asking_ ? CalendarAccess::asking : adapter_->access();
    if (level != file_.lastAccess) {
        file_.lastAccess = level;
        file_.accessGen += 1;
        persist();
        // Called after the new level is stored, so a handler that asks for the access level again
        // finds no difference and does not poke a second time.
        if (onPoke) onPoke();
    }
    return level;
}

bool CalendarEngine::hasPendingBatch() const {
    return pendingSet_.has_value() && file_.write.problem != "mass-delete";
}

std::optional<Json> CalendarEngine::remembered(const std::string& opId) const {
    for (const SavedOperation& op : file_.ops) {
        if (op.opId != opId) continue;
        return json::parse(op.result);
    }
    return std::nullopt;
}

void CalendarEngine::remember(const std::string& opId, const Json& result) {
    // Serialised before the list is touched, so a reply that cannot be written leaves the earlier
    // receipt in place.
    std::optional<std::string> text = json::compact(result);
    if (!text) throw json::JsonWriteError("the reply cannot be written as JSON");
    // Keeps operation ids unique, which lets remembered() stop at the first match, and moves a
    // repeated id to the newest end.
    std::erase_if(file_.ops, [&](const SavedOperation& op) { return op.opId == opId; });
    file_.ops.push_back(SavedOperation{opId, std::move(*text)});
    // The oldest receipts are at the front: with 101 entries, 101 - 100 = 1 is dropped.
    if (file_.ops.size() > receiptLimit) {
        file_.ops.erase(
            file_.ops.begin(),
            file_.ops.begin() + static_cast<std::ptrdiff_t>(file_.ops.size() - receiptLimit));
    }
    persist();
}

}  // namespace tovren

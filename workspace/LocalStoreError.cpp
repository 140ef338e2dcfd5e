/*
 * Builds the store's exceptions and gives each case a fixed name. Cases that carry data are made
 * by static functions, which construct the plain error and then fill in the one payload field that
 * belongs to the case; the other fields keep their defaults. Code that catches the error picks the
 * accessor by errorCase().
 */
#include "workspace/LocalStoreError.h"

#include <nlohmann/json.hpp>
#include <utility>

namespace tovren {

// Leaves the payload at its defaults: number 0, no value, an empty reason. A payload case built
// directly through this would therefore carry no data.
LocalStoreError::LocalStoreError(Case errorCase) : case_(errorCase) {}

LocalStoreError LocalStoreError::revisionConflict(std::int64_t storedRevision) {
    LocalStoreError error(Case::revisionConflict);
    error.number_ = storedRevision;
    return error;
}

LocalStoreError LocalStoreError::schemaUnsupported(Json value) {
    LocalStoreError error(Case::schemaUnsupported);
    // Held through a shared pointer to const, so copies of the exception share one JSON value
    // instead of duplicating it.
    error.value_ = std::make_shared<const Json>(std::move(value));
    return error;
}

const Json& LocalStoreError::value() const noexcept {
    // Gives the other cases a null JSON that lives until the program ends, so the returned
    // reference stays valid even without a payload.
    static const Json none;
    return value_ ? *value_ : none;
}

LocalStoreError LocalStoreError::mailSeqTaken(std::int64_t storedSequence) {
    LocalStoreError error(Case::mailSeqTaken);
    error.number_ = storedSequence;
    return error;
}

LocalStoreError LocalStoreError::invalidOpen(std::string reason) {
    LocalStoreError error(Case::invalidOpen);
    error.reason_ = std::move(reason);
    return error;
}

LocalStoreError LocalStoreError::launchConflict(std::string reason) {
    LocalStoreError error(Case::launchConflict);
    error.reason_ = std::move(reason);
    return error;
}

// Returns a string literal, so the pointer remains valid after the exception is gone. The payload
// is not part of the text.
const char* LocalStoreError::what() const noexcept { return name(case_); }

const char* LocalStoreError::name(Case errorCase) noexcept {
    switch (errorCase) {
        case Case::revisionConflict:
            return "revisionConflict";
        case Case::schemaUnsupported:
            return "schemaUnsupported";
        case Case::mailSeqTaken:
            return "mailSeqTaken";
        case Case::invalidOpen:
            return "invalidOpen";
        case Case::launchConflict:
            return "launchConflict";
        case Case::invalidWorkspace:
            return "invalidWorkspace";
        case Case::invalidWorkspaceBody:
            return "invalidWorkspaceBody";
        case Case::invalidTask:
            return "invalidTask";
        case Case::taskNotFound:
            return "taskNotFound";
        case Case::invalidRecap:
            return "invalidRecap";
        case Case::recapNotFound:
            return "recapNotFound";
        case Case::emptyTitle:
            return "emptyTitle";
        case Case::titleTooLong:
            return "titleTooLong";
        case Case::notesTooLong:
            return "notesTooLong";
        case Case::emptyText:
            return "emptyText";
        case Case::textTooLong:
            return "textTooLong";
        case Case::mailDeleted:
            return "mailDeleted";
        case Case::mailCancelled:
            return "mailCancelled";
        case Case::mailExisting:
            return "mailExisting";
        case Case::mailApplied:
            return "mailApplied";
        case Case::invalidLaunch:
            return "invalidLaunch";
        case Case::invalidPendingLaunch:
            return "invalidPendingLaunch";
        case Case::invalidThread:
            return "invalidThread";
        case Case::bodyTooDeep:
            return "bodyTooDeep";
    }
    // Reached only by a value outside the enumerators, as the switch covers all of them. A new
    // case needs its own entry above, or it is logged as "unknown".
    return "unknown";
}

}  // namespace tovren

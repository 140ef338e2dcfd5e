#pragma once
// The workspace store's failures. The store words none of them (except the
// schema refusal text); the workspace routes turn each case into a status
// and a body.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "support/Json.h"

namespace tovren {

class LocalStoreError : public std::exception {
public:
    // In this order; the five cases with a payload come first.
    enum class Case {
        revisionConflict,   // payload: the stored revision
        schemaUnsupported,  // payload: the offending JSON value
        mailSeqTaken,       // payload: the stored mail sequence
        invalidOpen,        // payload: reason text
        launchConflict,     // payload: reason text
        invalidWorkspace,
        invalidWorkspaceBody,
        invalidTask,
        taskNotFound,
        invalidRecap,
        recapNotFound,
        emptyTitle,
        titleTooLong,
        notesTooLong,
        emptyText,
        textTooLong,
        mailDeleted,
        mailCancelled,
        mailExisting,
        mailApplied,
        invalidLaunch,
        invalidPendingLaunch,
        invalidThread,
        bodyTooDeep,  // the body would nest deeper than a stored document may
    };

    // A case without payload. The payload cases have their own makers.
    explicit LocalStoreError(Case errorCase);

    static LocalStoreError revisionConflict(std::int64_t storedRevision);
    static LocalStoreError schemaUnsupported(Json value);
    static LocalStoreError mailSeqTaken(std::int64_t storedSequence);
    static LocalStoreError invalidOpen(std::string reason);
    static LocalStoreError launchConflict(std::string reason);

    Case errorCase() const noexcept { return case_; }
    // revisionConflict: the stored revision; mailSeqTaken: the stored sequence.
    std::int64_t number() const noexcept { return number_; }
    // schemaUnsupported: the value that was refused.
    const Json& value() const noexcept;
    // invalidOpen and launchConflict: the reason.
    const std::string& reason() const noexcept { return reason_; }

    // The case's name ("taskNotFound"), for log lines.
    const char* what() const noexcept override;
    static const char* name(Case errorCase) noexcept;

private:
    Case case_;
    std::int64_t number_ = 0;
    std::shared_ptr<const Json> value_;  // schemaUnsupported only
    std::string reason_;
};

}  // namespace tovren

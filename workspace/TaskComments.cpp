/*
 * Adds comments to a task's thread, stored under the document's "comments" member by task id, and
 * filters the artifacts that come with them. The text is checked before an edit is opened, so a
 * refused comment does not touch the workspace. The thread is then searched for an earlier comment
 * of the same run and kind, which is answered without a commit. Otherwise the new comment, and for
 * a run the stamp on the task, go into the document in a single commit.
 */
#include "workspace/TaskComments.h"

#include <nlohmann/json.hpp>

#include "workspace/LocalStoreError.h"
#include "workspace/LocalWorkspaceStore.h"
#include "workspace/StoreAnswers.h"
#include "workspace/StoreValues.h"
#include "support/Text.h"
#include "support/TextPrefix.h"

namespace tovren {

namespace {

constexpr std::size_t commentLimit = 4000;
constexpr std::size_t artifactsLooked = 20;
constexpr std::size_t artifactTextLimit = 2000;

bool isCommentKind(std::string_view kind) { return kind == "question" || kind == "report"; }

bool isArtifactKind(std::string_view kind) {
    return kind == "file" || kind == "url" || kind == "pr" || kind == "commit" || kind == "dir";
}

// Reads a missing or non-string member as nullopt, which lets append compare a stored comment
// without a kind to a request without one.
std::optional<std::string> optionalString(const Json* value) {
    const std::string* text = json::stringOf(value);
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

}  // namespace

std::optional<Json> TaskComments::sanitizedArtifacts(const Json* value) {
    if (!json::isArray(value)) {
        return std::nullopt;
    }
    Json kept = Json::array();
    std::size_t looked = 0;
    for (const Json& element : *value) {
        // Counts the elements looked at, not those kept: twenty unusable entries followed by a
        // good one yield nullopt.
        if (looked++ == artifactsLooked) {
            break;
        }
        const std::string* kind = json::stringOf(json::member(element, "kind"));
        const std::string* ref = json::stringOf(json::member(element, "ref"));
        if (!kind || !isArtifactKind(*kind) || !ref) {
            continue;
        }
        std::string trimmedRef = text::trimWhitespaceAndLineBreaks(*ref);
        // An overlong ref is dropped whole, because a shortened path or link would name something
        // else. A label is just text, so it is cut to the limit further down.
        if (trimmedRef.empty() || text::characterCount(trimmedRef) > artifactTextLimit) {
            continue;
        }
        Json artifact{{"kind", *kind}, {"ref", std::move(trimmedRef)}};
        if (const std::string* label = json::stringOf(json::member(element, "label"))) {
            std::string trimmedLabel = text::trimWhitespaceAndLineBreaks(*label);
            if (!trimmedLabel.empty()) {
                artifact["label"] = text::prefixCharacters(trimmedLabel, artifactTextLimit);
            }
        }
        kept.push_back(std::move(artifact));
    }
    if (kept.empty()) {
        return std::nullopt;
    }
    return kept;
}

CommentResult TaskComments::append(const std::string& id, const std::string& taskId,
                                   std::string_view text, const std::optional<std::string>& runId,
                                   const std::optional<std::string>& engine,
                                   const std::optional<std::string>& sessionId,
                                   const Json* artifacts, const std::optional<std::string>& kind) {
    std::string trimmed = text::trimWhitespaceAndLineBreaks(text);
    if (trimmed.empty()) {
        throw LocalStoreError(LocalStoreError::Case::emptyText);
    }
    // Counts the text as sent, before trimming: 3,999 characters followed by two spaces make 4,001
    // and are refused.
    if (text::characterCount(text) > commentLimit) {
        throw LocalStoreError(LocalStoreError::Case::textTooLong);
    }

    LocalWorkspaceStore::Edit edit(store_, id);
    const std::size_t index = edit.taskIndex(taskId);

    // An unknown kind is treated as no kind, both in the search for an earlier comment and in what
    // is stored.
    const std::optional<std::string> countedKind =
        kind && isCommentKind(*kind) ? kind : std::nullopt;

    Json comments = store::objectOrEmpty(json::member(edit.document(), "comments"));
    // A list holding something other than comments keeps it: appending must
    // never drop what is already there.
    Json thread = json::isArray(json::member(comments, taskId)) ? comments[taskId] : Json::array();

    // A run can leave one comment for each kind: "question" and then "report" adds two, while a
    // second "report" gets the first one back, even if its text differs. The early return also
    // leaves the task's last run as it was. Without a run id nothing is matched, so repeated posts
    // add up.
    if (runId) {
        for (const Json& existing : thread) {
            if (existing.is_object() && json::isString(json::member(existing, "runId"), *runId) &&
                optionalString(json::member(existing, "kind")) == countedKind) {
                CommentResult replay{existing, false};
                return replay;
            }
        }
    }

    Json comment{
        {"id", store::newShortId()}, {"text", std::move(trimmed)}, {"at", store_.nowMillis()}};
    if (runId) {
        comment["runId"] = *runId;
    }
    if (engine && (*engine == "claude" || *engine == "codex")) {
        comment["engine"] = *engine;
    }
    if (sessionId && !sessionId->empty()) {
        comment["sessionId"] = *sessionId;
    }
    if (countedKind) {
        comment["kind"] = *countedKind;
    }
    if (auto kept = sanitizedArtifacts(artifacts)) {
        comment["artifacts"] = std::move(*kept);
    }

    // The thread was copied and searched before this point, so the document is taken out just when
    // there is something to write.
    Json document = edit.takeDocument();
    // Copied rather than moved, since the comment is also the answer.
    thread.push_back(comment);
    comments[taskId] = std::move(thread);
    document["comments"] = std::move(comments);
    if (runId) {
        // The index from taskIndex still holds, as nothing here has added or removed tasks.
        Json& task = document["tasks"][index];
        task["lastRunId"] = *runId;
        task["lastRunAt"] = store_.nowMillis();
    }
    // The task is reported as changed just when a run stamped it; a comment without a run leaves
    // the task list untouched.
    edit.commit(std::move(document), runId ? LocalWorkspaceStore::TaskChanges{{}, {index}}
                                           : LocalWorkspaceStore::TaskChanges{});
    return CommentResult{std::move(comment), true};
}

}  // namespace tovren

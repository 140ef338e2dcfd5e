#pragma once
// The local task workspace: one JSON document per workspace id, one file per
// document in one folder, plus the recap map "recaps.json" beside them.
//
// Every operation reads the file, changes the document in memory and writes
// it back whole and atomically with the revision raised by one over the file
// on disk. The last parsed documents are kept, but only reused when the
// file's bytes are exactly the ones they were parsed from or written as, so a
// change on disk is always seen.
//
// Not safe for concurrent use: every call comes from the local server's one
// serial queue.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/workspace/LocalStoreError.h"
#include "support/Clock.h"
#include "support/Json.h"

namespace tovren {

class LocalWorkspaceStore {
public:
    struct CheckedBody {
        Json body;                              // without its "rev" key
        std::optional<std::int64_t> expectRev;  // the "rev" it carried
    };
    struct UpsertResult {
        Json task;
        bool created = false;
    };
    struct MailOpResult {
        Json task;
        bool appliedBefore = false;
    };
    struct CommentResult {
        Json comment;
        bool created = false;
    };
    struct StatusAnswer {
        int status = 200;
        Json body;
    };

    // root: the workspaces folder, used as given (start-up takes it from
    // AppSettings::workspaceFolder()). The folder is created with its
    // parents; failures are thrown.
    explicit LocalWorkspaceStore(std::filesystem::path root, Clock& clock = SystemClock::shared());

    const std::filesystem::path& root() const { return root_; }

    // What identifies one version of a file without reading it: a rename
    // makes a new inode, a write in place a new modification time.
    struct FileIdentity {
        std::uint64_t device = 0, inode = 0, size = 0;
        std::int64_t modifiedSeconds = 0, modifiedNanoseconds = 0;
        bool operator==(const FileIdentity&) const = default;
    };

    // --- Document and file store ---
    // The stored document over the template, or the template. A damaged file
    // is moved aside; a stored schemaVersion other than 1 throws.
    Json workspace(const std::string& id);
    // The document's "tasks" when it is an array of objects, else [].
    Json tasks(const std::string& id);
    // Replaces the whole document (the body comes from checkedWorkspaceBody)
    // and answers the written document.
    Json putWorkspace(const std::string& id, const Json& body, bool allowAgentPrefs,
                      std::optional<std::int64_t> expectRev);
    // Deletes the workspace documents, their quarantined copies and the recap
    // map; one result object per deletion. Never throws.
    Json wipe();

    static Json emptyWorkspace();
    static Json mergedWorkspace(const Json& stored);
    // Absent (nullptr) or an integral 1 gives 1; anything else throws
    // schemaUnsupported carrying the value.
    static std::int64_t storedSchemaVersion(const Json* value);
    static std::string schemaRefusal(const Json& value);
    static CheckedBody checkedWorkspaceBody(const Json& body);
    static Json mailGuard(const Json& document);
    // The file name (with ".json") a workspace id is stored under.
    static std::string workspaceFileName(std::string_view id);

    // --- Tasks ---
    Json createTask(const std::string& id, const Json& body);
    Json updateTask(const std::string& id, const std::string& taskId, const Json& patch);
    Json task(const std::string& id, const std::string& taskId);
    void deleteTask(const std::string& id, const std::string& taskId);
    UpsertResult upsertTaskByLedgerKey(const std::string& id, const Json& body);
    Json setAgentConnections(const std::string& id, const Json& switches);
    static void checkTitle(std::string_view title);
    static void checkNotes(const Json* notes);

    // --- Mail-derived tasks ---
    MailOpResult applyMailTaskOp(const std::string& id, const std::string& taskId, const Json& body,
                                 bool create);
    void cancelMailTaskOp(const std::string& id, const std::string& opId);
    bool isMailTombstone(const std::string& id, const std::string& taskId);

    // --- Comments and objectives ---
    CommentResult appendComment(const std::string& id, const std::string& taskId,
                                std::string_view text, const std::optional<std::string>& runId,
                                const std::optional<std::string>& engine,
                                const std::optional<std::string>& sessionId, const Json* artifacts,
                                const std::optional<std::string>& kind);
    Json appendObjective(const std::string& id, const Json& body,
                         const std::optional<std::string>& runId);
    static std::optional<Json> sanitizedArtifacts(const Json* value);

    // --- Recaps ---
    Json createRecap(const std::string& ownerId, const Json& body);
    Json recap(const std::string& recapId);
    void deleteRecap(const std::string& ownerId, const std::string& recapId);

    // --- Agent side ---
    StatusAnswer agentStatus(const std::string& id, const std::string& taskId, const Json& body);
    Json mirrorThread(const std::string& id, const std::string& taskId, const Json& body);
    Json takeThreadOwner(const std::string& id, const std::string& taskId,
                         const std::string& sessionId);
    Json saveLaunch(const std::string& id, const std::string& taskId, const Json& body);
    Json applyPendingLaunch(const std::string& id, const std::string& taskId, const Json& body);
    Json reserveOpen(const std::string& id, const std::string& taskId, const Json& body);
    Json releaseOpen(const std::string& id, const std::string& taskId, const Json& body);

    // The incoming task with the agent-owned fields of the stored one
    // (nullptr for a new task) put back; reads the clock once.
    Json preserveOwnedAgent(const Json* stored, Json incoming) const;

private:
    class Edit;
    // One parsed document and the exact file bytes it stands for.
    struct CacheEntry {
        std::filesystem::path file;
        std::string bytes;
        std::shared_ptr<Json> document;  // merged over the template
        // Set when this store wrote the file: while the file still has this
        // identity it holds `bytes`, and the comparison is skipped.
        std::optional<FileIdentity> written;
    };
    // A document taken out for change, with what the write needs to know
    // about the file it came from.
    struct Loaded {
        std::filesystem::path file;
        Json document;
        bool fromFile = false;
        std::string bytes;
        std::optional<std::int64_t> storedRev;  // when the stored rev is integral
        std::optional<FileIdentity> written;    // as in CacheEntry
    };

    // A document taken out for change: commit() writes the changed
    // document; an edit that ends without a commit (a refusal, a failure)
    // gives the document back to the cache unchanged and writes nothing.
    class Edit {
    public:
        Edit(LocalWorkspaceStore& store, const std::string& id);
        ~Edit();
        Edit(const Edit&) = delete;
        Edit& operator=(const Edit&) = delete;

        const Json& document() const { return loaded_.document; }
        // The index of the task `taskId` in the document's tasks; throws
        // taskNotFound when there is none.
        std::size_t taskIndex(const std::string& taskId) const;
        // The document to change; the edit then has nothing to give back.
        Json takeDocument();
        // Writes the document; answers the document as written.
        std::shared_ptr<const Json> commit(Json document);
        // Writes the document with the task at `index` replaced; answers the
        // task as written.
        Json commitTask(std::size_t index, Json task);
        // Gives the unchanged document back now (before another operation
        // takes the same document out).
        void giveBack();

    private:
        LocalWorkspaceStore& store_;
        Loaded loaded_;
        bool open_ = true;
    };

    std::filesystem::path workspaceFile(const std::string& id) const;
    std::filesystem::path recapsFile() const;
    // Read-only view of a document (may quarantine or throw).
    std::shared_ptr<const Json> read(const std::string& id);
    // The document to change (through an Edit).
    Loaded load(const std::string& id);
    // Gives an unchanged document back to the cache (nothing was written).
    void unload(Loaded&& loaded);
    // Writes the document; answers the document as written.
    std::shared_ptr<const Json> write(Loaded& loaded, Json document);
    // The stored document of a file, through the cache.
    std::shared_ptr<const Json> readDocument(const std::filesystem::path& file);
    // Moves a damaged file aside; returns false when it could not be moved.
    bool quarantine(const std::filesystem::path& file);
    void forget(const std::filesystem::path& file);
    void remember(CacheEntry entry);

    // The recap map; `foreign` tells that the file holds JSON that is not an
    // object (read as no recaps).
    Json recaps(bool* foreign = nullptr);
    void writeRecaps(const Json& map);

    std::int64_t nowMillis() const;

    std::filesystem::path root_;
    Clock& clock_;
    std::vector<CacheEntry> cache_;  // most recent last
};

}  // namespace tovren

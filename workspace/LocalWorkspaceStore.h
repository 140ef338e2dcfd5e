#pragma once
// The local task workspace: one JSON document per workspace id, one file per
// document in one folder (the recap map "recaps.json" sits beside them).
//
// The store owns the folder, the cache of parsed documents and the write.
// The operations on a document (TaskOperations, LaunchPlans, ThreadMirror,
// ...) take it out through an Edit, change it and give it back; the store
// writes it whole and atomically with the revision raised by one over the
// file on disk. The last parsed documents are kept, but only reused when the
// file's bytes are exactly the ones they were parsed from or written as, so
// a change on disk is always seen.
//
// A write serialises again only the tasks the operation says it touched
// (TaskChanges): every other task's text is copied from the store's last
// write of that document, so a change to one task of many costs about as
// much as writing the bytes.
//
// Not safe for concurrent use: every call comes from the local server's one
// serial queue.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tovren {

using Json = nlohmann::json;

class Clock;

class LocalWorkspaceStore {
public:
    // root: the workspaces folder, used as given (start-up takes it from
    // AppSettings::workspaceFolder()). The folder is created with its
    // parents; failures are thrown. Without a clock the system clock serves.
    explicit LocalWorkspaceStore(std::filesystem::path root);
    LocalWorkspaceStore(std::filesystem::path root, Clock& clock);
    ~LocalWorkspaceStore();
    LocalWorkspaceStore(const LocalWorkspaceStore&) = delete;
    LocalWorkspaceStore& operator=(const LocalWorkspaceStore&) = delete;

    const std::filesystem::path& root() const { return root_; }
    Clock& clock() const { return clock_; }
    std::int64_t nowMillis() const;

    // What identifies one version of a file without reading it: a rename
    // makes a new inode, a write in place a new modification time.
    struct FileIdentity {
        std::uint64_t device = 0, inode = 0, size = 0;
        std::int64_t modifiedSeconds = 0, modifiedNanoseconds = 0;
        bool operator==(const FileIdentity&) const = default;
    };

    // The stored document merged over the template, or the template. A
    // damaged file is moved aside; a stored schemaVersion other than 1 throws.
    std::shared_ptr<const Json> document(const std::string& id);
    // A copy of document(id).
    Json workspace(const std::string& id);
    // The document's "tasks" when it is an array of objects, else [].
    Json tasks(const std::string& id);
    // Deletes the workspace documents, their quarantined copies and the recap
    // map; one result object per deletion. Never throws.
    Json wipe();

    // Moves a damaged file of the folder aside, never over an earlier
    // quarantined copy; false when it could not be moved.
    bool quarantine(const std::filesystem::path& file);

    // Which elements of the document's "tasks" a change touched, so that the
    // write serialises only those again: the elements at `removed` (indices
    // in the list before the change, ascending) are gone, those at `changed`
    // (indices in the list after it) are new or changed, and every element
    // past the remaining old ones is new. Every other element keeps the
    // text it was last written with. An operation that changes a task in
    // any way must name it here.
    struct TaskChanges {
        std::vector<std::size_t> removed;
        std::vector<std::size_t> changed;
    };

    struct Loaded;
    // A document taken out for change: commit() writes the changed
    // document; an edit that ends without a commit (a refusal, a failure)
    // gives the document back to the cache unchanged and writes nothing.
    class Edit {
    public:
        Edit(LocalWorkspaceStore& store, const std::string& id);
        ~Edit();
        Edit(const Edit&) = delete;
        Edit& operator=(const Edit&) = delete;

        const Json& document() const;
        // The index of the first task (an object) whose "id" is `taskId` in
        // the document's tasks, if any. The lookups answer from the ids the
        // store kept from its last write where it can, without visiting
        // every task; they serve until the document is taken.
        std::optional<std::size_t> findTask(const std::string& taskId) const;
        // As findTask, but throws taskNotFound when there is none.
        std::size_t taskIndex(const std::string& taskId) const;
        // The indices of every task whose "id" is `taskId`, ascending.
        std::vector<std::size_t> tasksWithId(const std::string& taskId) const;
        // The task at `index` of the document's tasks.
        const Json& task(std::size_t index) const;
        // The document to change; the edit then has nothing to give back.
        Json takeDocument();
        // Writes the document, every task serialised anew; answers the
        // document as written.
        std::shared_ptr<const Json> commit(Json document);
        // Writes the document whose tasks changed only as `changes` says:
        // the other tasks keep their text from the last write.
        std::shared_ptr<const Json> commit(Json document, const TaskChanges& changes);
        // Writes the document with the task at `index` replaced; answers the
        // task as written.
        Json commitTask(std::size_t index, Json task);
        // Gives the unchanged document back now (before another operation
        // takes the same document out).
        void giveBack();

    private:
        LocalWorkspaceStore& store_;
        std::unique_ptr<Loaded> loaded_;
        bool open_ = true;
    };

private:
    struct CacheEntry;

    std::filesystem::path workspaceFile(const std::string& id) const;
    // The document to change (through an Edit).
    std::unique_ptr<Loaded> load(const std::string& id);
    // Gives an unchanged document back to the cache (nothing was written).
    void unload(Loaded&& loaded);
    // Writes the document; answers the document as written. `changes`: the
    // tasks the change touched, nullptr when unknown (all are written anew).
    std::shared_ptr<const Json> write(Loaded& loaded, Json document, const TaskChanges* changes);
    // The stored document of a file, through the cache.
    std::shared_ptr<const Json> readDocument(const std::filesystem::path& file);
    void forget(const std::filesystem::path& file);
    void remember(CacheEntry entry);

    std::filesystem::path root_;
    Clock& clock_;
    std::vector<CacheEntry> cache_;  // most recent last
    // The storage of the text written before the last one: the next write
    // builds its text there while the last text still lends its tasks.
    std::string spare_;
};

}  // namespace tovren

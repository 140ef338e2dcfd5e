// The store's folder, its read (with quarantine and the schema rule), the
// edit that takes a document out and gives it back, the write (revision
// counted from disk, atomic replace) and the wipe.
#include "workspace/LocalWorkspaceStore.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "workspace/LocalStoreError.h"
#include "workspace/StoreValues.h"
#include "workspace/WorkspaceDocument.h"
#include "support/AtomicFile.h"
#include "support/Clock.h"
#include "support/Json.h"

namespace tovren {

// Where one task's text lies in a document's text, and what its id hashes
// to, for lookups by id that need not visit every task.
struct TaskTextSpan {
    std::size_t offset = 0;
    std::size_t length = 0;             // 0: no text (a task's text is never empty)
    std::optional<std::size_t> idHash;  // none: not an object with a string id
};

namespace {

std::size_t hashOfId(std::string_view id) { return std::hash<std::string_view>{}(id); }

std::optional<std::size_t> idHashOf(const Json& task) {
    const std::string* id = json::stringOf(json::member(task, "id"));
    return id ? std::optional<std::size_t>(hashOfId(*id)) : std::nullopt;
}

}  // namespace

// One parsed document and the exact file bytes it stands for.
struct LocalWorkspaceStore::CacheEntry {
    std::filesystem::path file;
    std::string bytes;
    std::shared_ptr<Json> document;  // merged over the template
    // Set when this store wrote the file: while the file still has this
    // identity it holds `bytes`, and the comparison is skipped.
    std::optional<FileIdentity> written;
    // Set when this store wrote `bytes` from a document whose "tasks" is an
    // array: where each of its elements' text lies in `bytes`.
    std::optional<std::vector<TaskTextSpan>> taskSpans;
};

// A document taken out for change, with what the write needs to know about
// the file it came from.
struct LocalWorkspaceStore::Loaded {
    std::filesystem::path file;
    Json document;
    bool fromFile = false;
    std::string bytes;
    std::optional<std::int64_t> storedRev;               // when the stored rev is integral
    std::optional<FileIdentity> written;                 // as in CacheEntry
    std::optional<std::vector<TaskTextSpan>> taskSpans;  // as in CacheEntry

    // The indices of the tasks whose "id" is `taskId` (only the first when
    // `firstOnly`). With the spans of the last write only the tasks whose id
    // hash matches are looked at.
    std::vector<std::size_t> tasksWithId(const std::string& taskId, bool firstOnly) const {
        std::vector<std::size_t> found;
        const Json* list = json::member(document, "tasks");
        if (!json::isArray(list)) {
            return found;
        }
        const bool indexed = taskSpans && taskSpans->size() == list->size();
        const std::size_t hash = hashOfId(taskId);
        for (std::size_t i = 0; i < list->size(); ++i) {
            if (indexed && (*taskSpans)[i].idHash != hash) {
                continue;
            }
            if (json::isString(json::member((*list)[i], "id"), taskId)) {
                found.push_back(i);
                if (firstOnly) break;
            }
        }
        return found;
    }
};

namespace {

namespace fs = std::filesystem;

constexpr std::size_t cacheCapacity = 4;

// Adds the template's keys the document lacks (stored keys win).
void mergeInPlace(Json& document) {
    static const Json emptyDocument = WorkspaceDocument::emptyWorkspace();
    for (const auto& [key, value] : emptyDocument.items()) {
        if (!document.contains(key)) {
            document[key] = value;
        }
    }
}

// Whether a file holds exactly `expected`, read in pieces and compared
// as they come so that no copy of a large document is made. Anything other
// than a readable regular file answers `unknown`, for the full read to judge.
enum class FileMatch { same, differs, missing, unknown };

LocalWorkspaceStore::FileIdentity identityOf(const struct stat& info) {
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
            static_cast<std::uint64_t>(info.st_size),
            static_cast<std::int64_t>(info.st_mtim.tv_sec),
            static_cast<std::int64_t>(info.st_mtim.tv_nsec)};
}

// The identity of the file now, none when it cannot be seen.
std::optional<LocalWorkspaceStore::FileIdentity> identityNow(const fs::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return identityOf(info);
}

// Whether `file` holds exactly `expected`. When `written` is the identity
// the file had right after this store wrote `expected`, an unchanged
// identity answers without reading the file.
FileMatch compareFile(const fs::path& file, std::string_view expected,
                      const std::optional<LocalWorkspaceStore::FileIdentity>& written) {
    int fd;
    do {
        fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return errno == ENOENT ? FileMatch::missing : FileMatch::unknown;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        return FileMatch::unknown;
    }
    if (written && *written == identityOf(info) && written->size == expected.size()) {
        return FileMatch::same;
    }
    if (static_cast<std::uintmax_t>(info.st_size) != expected.size()) {
        return FileMatch::differs;
    }
    // Large pieces: a big document costs few system calls.
    constexpr std::size_t pieceSize = 256 * 1024;
    thread_local const std::unique_ptr<char[]> buffer(new char[pieceSize]);
    std::size_t offset = 0;
    for (;;) {
        ssize_t got = ::read(fd, buffer.get(), pieceSize);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return FileMatch::unknown;
        }
        if (got == 0) {
            return offset == expected.size() ? FileMatch::same : FileMatch::differs;
        }
        const auto count = static_cast<std::size_t>(got);
        if (count > expected.size() - offset ||
            std::memcmp(buffer.get(), expected.data() + offset, count) != 0) {
            return FileMatch::differs;
        }
        offset += count;
    }
}

// For each element of the changed document's "tasks", where its unchanged
// text lies in the last written text (`spans`), or an empty span when it is
// to be written anew. All are written anew when the change is unknown, the
// last text was not written here, or the change does not fit the lists.
std::vector<TaskTextSpan> keptTaskTexts(const std::optional<std::vector<TaskTextSpan>>& spans,
                                        const Json& document,
                                        const LocalWorkspaceStore::TaskChanges* changes) {
    const Json* list = json::member(document, "tasks");
    if (!changes || !spans || !json::isArray(list)) {
        return {};
    }
    std::vector<TaskTextSpan> kept;
    kept.reserve(list->size());
    std::size_t removed = 0;
    for (std::size_t i = 0; i < spans->size(); ++i) {
        if (removed < changes->removed.size() && changes->removed[removed] == i) {
            ++removed;
            continue;
        }
        kept.push_back((*spans)[i]);
    }
    if (removed != changes->removed.size() || kept.size() > list->size()) {
        return {};
    }
    for (std::size_t index : changes->changed) {
        if (index < kept.size()) {
            kept[index] = TaskTextSpan{};
        }
    }
    return kept;
}

// The document's pretty text into `out`, byte for byte what json::pretty
// writes, with the tasks that have a span in `kept` copied from `last`.
// `spans` is left with where each task's text lies in `out` (none when the
// document's "tasks" is not an array).
void documentText(const Json& document, std::string_view last,
                  const std::vector<TaskTextSpan>& kept, std::string& out,
                  std::optional<std::vector<TaskTextSpan>>& spans) {
    out.clear();
    const auto& members = *document.get_ptr<const Json::object_t*>();
    if (members.empty()) {
        out += "{}";
        return;
    }
    out.reserve(last.size() + last.size() / 8);
    out += '{';
    bool first = true;
    for (const auto& [key, member] : members) {
        out += first ? "\n  " : ",\n  ";
        first = false;
        json::prettyAppend(Json(key), 1, out);
        out += ": ";
        if (key != "tasks" || !member.is_array()) {
            json::prettyAppend(member, 1, out);
            continue;
        }
        const auto& list = *member.get_ptr<const Json::array_t*>();
        spans.emplace().reserve(list.size());
        if (list.empty()) {
            out += "[]";
            continue;
        }
        out += '[';
        for (std::size_t i = 0; i < list.size(); ++i) {
            out += i == 0 ? "\n    " : ",\n    ";
            const std::size_t start = out.size();
            if (i < kept.size() && kept[i].length > 0) {
                out.append(last.substr(kept[i].offset, kept[i].length));
                spans->push_back(TaskTextSpan{start, kept[i].length, kept[i].idHash});
            } else {
                json::prettyAppend(list[i], 2, out);
                spans->push_back(TaskTextSpan{start, out.size() - start, idHashOf(list[i])});
            }
        }
        out += "\n  ]";
    }
    out += "\n}";
}

std::optional<std::int64_t> integralRev(const Json& document) {
    const Json* rev = json::member(document, "rev");
    return rev ? json::asIntegral(*rev) : std::nullopt;
}

// "^[A-Za-z0-9_-]+(\.quarantine-[0-9]+)?\.json$"
bool isStoreFileName(std::string_view name) {
    constexpr std::string_view extension = ".json";
    if (name.size() <= extension.size() ||
        name.substr(name.size() - extension.size()) != extension) {
        return false;
    }
    std::string_view stem = name.substr(0, name.size() - extension.size());
    constexpr std::string_view mark = ".quarantine-";
    if (std::size_t dot = stem.find(mark); dot != std::string_view::npos) {
        std::string_view digits = stem.substr(dot + mark.size());
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
            return false;
        }
        stem = stem.substr(0, dot);
    }
    return store::matchesIdPattern(stem, 1, stem.size());
}

Json wipeResult(bool ok, const char* error = nullptr) {
    Json result{{"item", "workspace"}, {"ok", ok}};
    if (error) {
        result["error"] = error;
    }
    return result;
}

}  // namespace

LocalWorkspaceStore::LocalWorkspaceStore(fs::path root)
    : LocalWorkspaceStore(std::move(root), SystemClock::shared()) {}

LocalWorkspaceStore::LocalWorkspaceStore(fs::path root, Clock& clock)
    : root_(std::move(root)), clock_(clock) {
    fs::create_directories(root_);
}

LocalWorkspaceStore::~LocalWorkspaceStore() = default;

std::int64_t LocalWorkspaceStore::nowMillis() const { return toUnixMillis(clock_.now()); }

fs::path LocalWorkspaceStore::workspaceFile(const std::string& id) const {
    return root_ / WorkspaceDocument::workspaceFileName(id);
}

// --- Cache ------------------------------------------------------------------

void LocalWorkspaceStore::forget(const fs::path& file) {
    std::erase_if(cache_, [&](const CacheEntry& entry) { return entry.file == file; });
}

void LocalWorkspaceStore::remember(CacheEntry entry) {
    forget(entry.file);
    if (cache_.size() >= cacheCapacity) {
        cache_.erase(cache_.begin());
    }
    cache_.push_back(std::move(entry));
}

// --- Read -------------------------------------------------------------------

bool LocalWorkspaceStore::quarantine(const fs::path& file) {
    forget(file);
    const std::string stem = file.stem().string();
    const std::int64_t now = nowMillis();
    // Never over an earlier quarantined copy: a second damage within the same
    // millisecond takes the next free number.
    for (std::int64_t attempt = 0; attempt < 1000; ++attempt) {
        fs::path target = root_ / (stem + ".quarantine-" + std::to_string(now + attempt) + ".json");
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            return true;
        }
        if (errno == EEXIST) {
            continue;
        }
        if (errno == EINVAL || errno == ENOSYS) {
            // The file system cannot refuse to replace; look first instead.
            std::error_code ec;
            if (fs::exists(target, ec)) {
                continue;
            }
            return ::rename(file.c_str(), target.c_str()) == 0;
        }
        return false;
    }
    return false;
}

std::shared_ptr<const Json> LocalWorkspaceStore::readDocument(const fs::path& file) {
    // The cached document stands only while the file holds the very bytes it
    // was parsed from or written as.
    for (const CacheEntry& entry : cache_) {
        if (entry.file == file) {
            if (compareFile(file, entry.bytes, entry.written) == FileMatch::same) {
                return entry.document;
            }
            break;
        }
    }
    FileRead read = readWholeFile(file);
    if (read.status == FileRead::Status::missing) {
        forget(file);
        return std::make_shared<const Json>(WorkspaceDocument::emptyWorkspace());
    }
    // Only content that was read and does not parse is set aside. A file that
    // cannot be opened or read (too many open files, an I/O error) may well
    // be healthy: fail the call and leave it where it is.
    if (read.status == FileRead::Status::failed) {
        throw std::system_error(read.error, file.filename().string() + " cannot be read");
    }
    std::optional<Json> parsed = json::parse(read.bytes);
    if (!parsed || !parsed->is_object()) {
        quarantine(file);
        return std::make_shared<const Json>(WorkspaceDocument::emptyWorkspace());
    }
    WorkspaceDocument::storedSchemaVersion(json::member(*parsed, "schemaVersion"));
    mergeInPlace(*parsed);
    (*parsed)["schemaVersion"] = 1;
    auto document = std::make_shared<Json>(std::move(*parsed));
    remember(CacheEntry{file, std::move(read.bytes), document});
    return document;
}

std::shared_ptr<const Json> LocalWorkspaceStore::document(const std::string& id) {
    return readDocument(workspaceFile(id));
}

std::unique_ptr<LocalWorkspaceStore::Loaded> LocalWorkspaceStore::load(const std::string& id) {
    auto taken = std::make_unique<Loaded>();
    Loaded& loaded = *taken;
    loaded.file = workspaceFile(id);
    std::shared_ptr<const Json> document = readDocument(loaded.file);
    // Take the cached copy out rather than copy it: the document is about
    // to change, and the write puts the new one back.
    auto entry = std::find_if(cache_.begin(), cache_.end(), [&](const CacheEntry& e) {
        return e.file == loaded.file && e.document == document;
    });
    if (entry != cache_.end()) {
        loaded.fromFile = true;
        loaded.bytes = std::move(entry->bytes);
        loaded.written = entry->written;
        loaded.taskSpans = std::move(entry->taskSpans);
        std::shared_ptr<Json> owned = std::move(entry->document);
        cache_.erase(entry);
        document.reset();
        loaded.document = owned.use_count() == 1 ? std::move(*owned) : *owned;
    } else {
        loaded.document = *document;
    }
    loaded.storedRev = integralRev(loaded.document);
    return taken;
}

void LocalWorkspaceStore::unload(Loaded&& loaded) {
    if (loaded.fromFile) {
        remember(CacheEntry{loaded.file, std::move(loaded.bytes),
                            std::make_shared<Json>(std::move(loaded.document)), loaded.written,
                            std::move(loaded.taskSpans)});
    }
}

LocalWorkspaceStore::Edit::Edit(LocalWorkspaceStore& store, const std::string& id)
    : store_(store), loaded_(store.load(id)) {}

LocalWorkspaceStore::Edit::~Edit() { giveBack(); }

void LocalWorkspaceStore::Edit::giveBack() {
    if (!open_) return;
    open_ = false;
    store_.unload(std::move(*loaded_));
}

const Json& LocalWorkspaceStore::Edit::document() const { return loaded_->document; }

const Json& LocalWorkspaceStore::Edit::task(std::size_t index) const {
    return loaded_->document.at("tasks").at(index);
}

std::vector<std::size_t> LocalWorkspaceStore::Edit::tasksWithId(const std::string& taskId) const {
    return loaded_->tasksWithId(taskId, false);
}

std::optional<std::size_t> LocalWorkspaceStore::Edit::findTask(const std::string& taskId) const {
    auto found = loaded_->tasksWithId(taskId, true);
    return found.empty() ? std::nullopt : std::optional<std::size_t>(found.front());
}

std::size_t LocalWorkspaceStore::Edit::taskIndex(const std::string& taskId) const {
    auto index = findTask(taskId);
    if (!index) throw LocalStoreError(LocalStoreError::Case::taskNotFound);
    return *index;
}

Json LocalWorkspaceStore::Edit::takeDocument() {
    open_ = false;
    return std::move(loaded_->document);
}

Json LocalWorkspaceStore::Edit::commitTask(std::size_t index, Json task) {
    Json document = takeDocument();
    document["tasks"][index] = std::move(task);
    return commit(std::move(document), TaskChanges{{}, {index}})->at("tasks").at(index);
}

std::shared_ptr<const Json> LocalWorkspaceStore::Edit::commit(Json document) {
    open_ = false;
    return store_.write(*loaded_, std::move(document), nullptr);
}

std::shared_ptr<const Json> LocalWorkspaceStore::Edit::commit(Json document,
                                                              const TaskChanges& changes) {
    open_ = false;
    return store_.write(*loaded_, std::move(document), &changes);
}

Json LocalWorkspaceStore::workspace(const std::string& id) { return *document(id); }

Json LocalWorkspaceStore::tasks(const std::string& id) {
    auto stored = document(id);
    const Json* list = json::member(*stored, "tasks");
    return list && json::isArrayOfObjects(*list) ? *list : Json::array();
}

// --- Write ------------------------------------------------------------------

std::shared_ptr<const Json> LocalWorkspaceStore::write(Loaded& loaded, Json document,
                                                       const TaskChanges* changes) {
    if (!document.is_object()) {
        throw LocalStoreError(LocalStoreError::Case::invalidWorkspace);
    }
    mergeInPlace(document);

    // The revision is counted from the file on disk. When the file still
    // holds the bytes the change started from, their revision is known.
    std::optional<std::int64_t> storedRev;
    const FileMatch current = compareFile(loaded.file, loaded.bytes, loaded.written);
    if (loaded.fromFile && current == FileMatch::same) {
        storedRev = loaded.storedRev;
    } else if (!loaded.fromFile && current == FileMatch::missing) {
        storedRev = 0;
    } else {
        storedRev = integralRev(*readDocument(loaded.file));
    }
    std::int64_t rev = 1;
    if (storedRev && *storedRev < std::numeric_limits<std::int64_t>::max()) {
        rev = *storedRev + 1;
    }
    document["rev"] = rev;
    document["schemaVersion"] = 1;
    document["updatedAt"] = nowMillis();

    // The text of the write before the last one lends its storage: no fresh
    // allocation of a document's size on every write, and the last text
    // stays whole for its tasks to be copied from.
    const std::vector<TaskTextSpan> kept = keptTaskTexts(loaded.taskSpans, document, changes);
    std::string bytes = std::move(spare_);
    std::optional<std::vector<TaskTextSpan>> spans;
    try {
        documentText(document, loaded.bytes, kept, bytes, spans);
    } catch (const json::JsonWriteError&) {
        spare_ = std::move(bytes);
        throw store::unwritable(document);
    }
    if (bytes.capacity() > 2 * bytes.size() + 64 * 1024) {
        bytes.shrink_to_fit();  // the document shrank a lot; keep the cache small
    }
    forget(loaded.file);
    atomicReplace(loaded.file, bytes);
    spare_ = std::move(loaded.bytes);
    auto written = std::make_shared<Json>(std::move(document));
    remember(CacheEntry{loaded.file, std::move(bytes), written, identityNow(loaded.file),
                        std::move(spans)});
    return written;
}

// --- Wipe -------------------------------------------------------------------

Json LocalWorkspaceStore::wipe() {
    cache_.clear();
    Json results = Json::array();
    std::vector<std::string> names;
    try {
        std::error_code ec;
        fs::directory_iterator it(root_, ec);
        if (ec == std::errc::no_such_file_or_directory) {
            results.push_back(wipeResult(true));
            return results;
        }
        if (ec) {
            results.push_back(wipeResult(false, "unreadable"));
            return results;
        }
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            names.push_back(it->path().filename().string());
        }
        if (ec) {
            results.push_back(wipeResult(false, "unreadable"));
            return results;
        }
    } catch (const std::exception&) {
        results = Json::array();
        results.push_back(wipeResult(false, "unreadable"));
        return results;
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (!isStoreFileName(name)) {
            continue;
        }
        std::error_code ec;
        bool removed = fs::remove(root_ / name, ec);
        results.push_back(removed && !ec ? wipeResult(true) : wipeResult(false, "delete-failed"));
    }
    if (results.empty()) {
        results.push_back(wipeResult(true));
    }
    return results;
}

}  // namespace tovren

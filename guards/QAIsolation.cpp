/*
 * Decides from the environment, the data folder and the ports whether a test run may start, and
 * handles the mark that lets a later run resume in the same folder. invalidReason returns the
 * first reason it meets, so its later checks can rely on a folder that exists and lies under the
 * temporary directory. The mark file is what links one run to the next: markWorkspace writes it
 * and hasOwnMarker recognises it.
 */
#include "guards/QAIsolation.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

#include "support/AtomicFile.h"
#include "support/Environment.h"
#include "support/Text.h"

// ---- Test-run preconditions and the run mark ------------------------------

namespace tovren {
namespace {

constexpr std::uintmax_t kMaxStubBytes = 65536;

std::optional<std::string> lookup(const QAIsolation::Environment& environment,
                                  std::string_view name) {
    const auto found = environment.find(name);
    if (found == environment.end()) return std::nullopt;
    return found->second;
}

// Stops at one character, so "/" stays "/" while "/tmp/a//" becomes "/tmp/a". A path that kept its
// trailing slash would have an empty filename(), which the folder name check and the calendar
// title both read.
std::filesystem::path withoutTrailingSlashes(std::string text) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// Symbolic links resolved as far as the path exists, then "." and ".."
// removed.
std::filesystem::path resolved(const std::filesystem::path& path) {
    std::error_code error;
    auto out = std::filesystem::weakly_canonical(path, error);
    if (error) out = path.lexically_normal();
    return withoutTrailingSlashes(out.string());
}

// A missing, unreadable or out-of-range port gives none alike, so the caller needs one message for
// all three. Both bounds, 56000 and 65000, are accepted.
std::optional<unsigned short> qaPort(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const auto port = parsePort(*text);
    if (!port || *port < 56000 || *port > 65000) return std::nullopt;
    return port;
}

// Expects a folder that is already resolved: TOVREN_QA_CLI_BIN is compared with the stub's path as
// text, so another spelling of the same file, such as one through a symbolic link, is refused.
bool stubAcceptable(const std::filesystem::path& folder,
                    const QAIsolation::Environment& environment,
                    const std::vector<std::string>& listing) {
    const auto stub = folder / QAIsolation::cliStubName;
    const FileRead read = readWholeFile(stub);
    const auto named = lookup(environment, "TOVREN_QA_CLI_BIN");
    if (!named || *named != stub.string()) return false;
    if (listing.size() != 1 || listing.front() != QAIsolation::cliStubName) return false;
    if (access(stub.c_str(), X_OK) != 0) return false;
    std::error_code error;
    // access() above follows links, so the type is read separately without following them; a link
    // to an executable file ends here.
    const auto status = std::filesystem::symlink_status(stub, error);
    if (error || status.type() != std::filesystem::file_type::regular) return false;
    if (read.status != FileRead::Status::ok || read.bytes.size() > kMaxStubBytes) return false;
    if (!text::isValidUtf8(read.bytes)) return false;
    return read.bytes.find("TOVREN_QA_STUB=1") != std::string::npos;
}

}  // namespace

std::optional<std::string> QAIsolation::invalidReason(
    const Environment& environment, const std::filesystem::path& temporaryDirectory, bool agentd,
    bool health, bool resume) {
    if (health && agentd) return "QA health cannot be combined with agentd";
    if (environment.contains("TOVREN_WEB_URL")) return "TOVREN_WEB_URL is not allowed";
    const auto dataDir = lookup(environment, "TOVREN_DATA_DIR");
    if (!dataDir || dataDir->empty()) return "TOVREN_DATA_DIR is required";

    const auto folder = resolved(withoutTrailingSlashes(*dataDir));
    const auto temporary = resolved(temporaryDirectory);
    // The closing slash keeps "/tmpfoo" from counting as inside "/tmp"; the root already ends in
    // one and must not get a second.
    const std::string prefix = temporary.string() == "/" ? "/" : temporary.string() + "/";
    if (!folder.string().starts_with(prefix) ||
        !folder.filename().string().starts_with("tovren-qa-")) {
        return "TOVREN_DATA_DIR must be a new tovren-qa-* directory under the system temporary "
               "directory";
    }

    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) return "TOVREN_DATA_DIR must exist";
    std::vector<std::string> listing;
    {
        std::filesystem::directory_iterator entries(folder, error);
        if (error) return "TOVREN_DATA_DIR cannot be read";
        for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
            if (error) return "TOVREN_DATA_DIR cannot be read";
            listing.push_back(entries->path().filename().string());
        }
        // A failed increment turns the iterator into the end iterator, so the loop stops without
        // running its body again and the error is seen here.
        if (error) return "TOVREN_DATA_DIR cannot be read";
    }

    // A resumed run may find other files beside its mark, a fresh run must find nothing, and a run
    // with the agent daemon must find the stub alone.
    if (resume) {
        if (agentd) return "QA resume cannot be combined with agentd";
        if (!hasOwnMarker(folder)) {
            return std::string("QA resume needs a workspace this QA copy created (") +
                   std::string(markerName) + " is missing)";
        }
    } else if (!agentd) {
        if (!listing.empty()) return "TOVREN_DATA_DIR must exist and be empty";
    } else if (!stubAcceptable(folder, environment, listing)) {
        return "QA agentd requires only an executable qa-cli file in TOVREN_DATA_DIR";
    }

    const auto port = qaPort(lookup(environment, "TOVREN_PORT"));
    const auto agentPort = qaPort(lookup(environment, "TOVREN_AGENT_PORT"));
    if (!port || !agentPort || *port == *agentPort) {
        return "TOVREN_PORT and TOVREN_AGENT_PORT must be distinct ports from 56000 to 65000";
    }
    if (health) {
        const auto healthPort = qaPort(lookup(environment, "TOVREN_HEALTH_PORT"));
        if (!healthPort || *healthPort == *port || *healthPort == *agentPort) {
            return "QA health requires a distinct TOVREN_HEALTH_PORT from 56000 to 65000";
        }
    }
    return std::nullopt;
}

void QAIsolation::markWorkspace(const std::filesystem::path& folder) {
    const auto mark = folder / markerName;
    std::error_code error;
    const auto status = std::filesystem::symlink_status(mark, error);
    // Links are not followed, so even a dangling link counts as something already there and is
    // left alone.
    if (!error && status.type() != std::filesystem::file_type::not_found) return;
    // O_EXCL makes the open fail when the name has appeared since the test above, and the caller
    // then gets an exception instead of an overwritten file.
    const int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "cannot create " + mark.string());
    std::string_view rest = markerContent;
    // One write may take only part of the text, so `rest` holds what is still to go; an
    // interrupted call is repeated.
    while (!rest.empty()) {
        const ssize_t written = ::write(fd, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            // errno is saved before close(), which may change it; a write of zero bytes sets none,
            // so EIO stands in.
            const int code = written < 0 ? errno : EIO;
            ::close(fd);
            throw std::system_error(code, std::generic_category(), "cannot write " + mark.string());
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::close(fd) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot write " + mark.string());
}

bool QAIsolation::hasOwnMarker(const std::filesystem::path& folder) {
    const auto mark = folder / markerName;
    std::error_code error;
    const auto status = std::filesystem::symlink_status(mark, error);
    if (error || status.type() != std::filesystem::file_type::regular) return false;
    const FileRead read = readWholeFile(mark);
    return read.status == FileRead::Status::ok && text::isValidUtf8(read.bytes) &&
           read.bytes == markerContent;
}

std::optional<std::filesystem::path> QAIsolation::workspaceDirectory(
    const std::optional<std::string>& dataDir) {
    if (!dataDir || dataDir->empty()) return std::nullopt;
    return withoutTrailingSlashes(*dataDir);
}

std::string QAIsolation::calendarTitle(const std::optional<std::string>& dataDir) {
    const auto folder = workspaceDirectory(dataDir);
    // A folder of "/" has no name of its own and gets the "unknown" title, while
    // "/tmp/tovren-qa-7" gives "Tovren QA tovren-qa-7".
    if (!folder || folder->filename().empty()) return "Tovren QA unknown";
    return "Tovren QA " + folder->filename().string();
}

}  // namespace tovren

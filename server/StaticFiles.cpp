/*
 * Turns a request path into a file under the root folder and answers with it, with the entry page
 * or with a 404. serve() builds and checks the candidate, serveFile() maps the outcome of load()
 * to an answer, and answer() picks the headers. load() keeps small, settled files in a map keyed
 * by full path and compares every hit with a fresh stat, so a changed file is read again on its
 * next request. The map and its byte count are shared without a lock, so calls of serve() must not
 * overlap.
 */
#include "server/StaticFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "server/http/LocalResponse.h"
#include "server/http/LocalConnection.h"
#include "support/Ascii.h"

namespace tovren {
namespace {

constexpr std::string_view entryPage = "index.html";
// Files above this size are read on each request instead of being kept.
constexpr std::size_t maxCachedFile = 2 * 1024 * 1024;
constexpr std::size_t maxCachedTotal = 64 * 1024 * 1024;

// Size and modification time alone would miss a same-length edit whose time was set back
// afterwards; the change time and the inode catch that and a file swapped in by rename.
bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// A file written within the file system's time granularity could be written
// again without its modification time moving; keep only files whose content
// has been still for a while.
bool settled(const struct stat& info) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Whole seconds are subtracted, so the real age may be little more than one second: written at
    // 10.9 and checked at 12.0 gives 2 and passes. A modification time in the future gives a
    // negative age, so that file is not kept.
    return now.tv_sec - info.st_mtim.tv_sec >= 2;
}

void sendNotFound(LocalConnection& connection, std::string_view method) {
    static const auto body = std::make_shared<const std::string>("not found");
    SendOptions options;
    options.contentType = "text/plain; charset=utf-8";
    if (method == "HEAD") {
        // HEAD states the 9 bytes a GET would carry, but sends no body.
        options.declaredLength = body->size();
        LocalResponse::send(connection, 404, std::shared_ptr<const std::string>(), options);
    } else {
        LocalResponse::send(connection, 404, body, options);
    }
}

std::string_view lastComponent(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

struct StaticFiles::Cached {
    // Taken from the open descriptor the body was read from, not from the path.
    struct stat identity;
    std::shared_ptr<const std::string> body;
};

StaticFiles::StaticFiles(const std::filesystem::path& root) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(root, ec);
    if (ec) absolute = root;
    // Normalising keeps a trailing slash, so "/srv/web/" is cut to "/srv/web" and later code can
    // add exactly one. A root of "/" stays as it is.
    root_ = absolute.lexically_normal().string();
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

std::string_view StaticFiles::mime(std::string_view extension) {
    const std::string ext = ascii::lowercased(extension);
    if (ext == "html") return "text/html; charset=utf-8";
    if (ext == "js" || ext == "mjs") return "text/javascript";
    if (ext == "css") return "text/css";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "woff2") return "font/woff2";
    if (ext == "json" || ext == "map") return "application/json";
    if (ext == "ico") return "image/x-icon";
    if (ext == "wasm") return "application/wasm";
    return "application/octet-stream";
}

bool StaticFiles::isHashedAsset(std::string_view path) {
    constexpr std::string_view prefix = "/assets/";
    if (!path.starts_with(prefix)) return false;
    const std::string_view name = path.substr(prefix.size());
    if (name.find('/') != std::string_view::npos) return false;
    // "-" + 8 of [A-Za-z0-9_-] + "." + [A-Za-z0-9]+ at the end of the name.
    const std::size_t dot = name.rfind('.');
    // Eight hash characters and the "-" stand before the dot; with a dot below 9, the dot - 9
    // further down would wrap around. In "app-1a2B3c4D.js" the dot is at 12, the hash at 4 to 11
    // and the dash at 3.
    if (dot == std::string_view::npos || dot + 1 == name.size() || dot < 9) return false;
    for (std::size_t i = dot + 1; i < name.size(); ++i) {
        if (!ascii::isAlphanumeric(name[i])) return false;
    }
    for (std::size_t i = dot - 8; i < dot; ++i) {
        if (!ascii::isAlphanumeric(name[i]) && name[i] != '_' && name[i] != '-') return false;
    }
    return name[dot - 9] == '-';
}

std::string_view StaticFiles::extension(std::string_view path) {
    const std::string_view name = lastComponent(path);
    const std::size_t dot = name.rfind('.');
    // A leading or final dot starts no extension: ".env" and "name." both give empty, which
    // serve() reads as a page route when no such file exists.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
    return name.substr(dot + 1);
}

StaticFiles::Read StaticFiles::load(const std::string& file,
                                    std::shared_ptr<const std::string>& body) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
        // Only a path that does not exist may fall back to the entry page; other errors, such as a
        // denied permission, become a 500.
        return errno == ENOENT || errno == ENOTDIR ? Read::missing : Read::unreadable;
    }
    if (S_ISDIR(info.st_mode)) return Read::directory;

    if (const auto hit = cache_.find(file); hit != cache_.end()) {
        if (sameFile(hit->second->identity, info)) {
            body = hit->second->body;
            return Read::ok;
        }
        // The stale entry must go before the new read: emplace() below does not overwrite an
        // existing key, and the byte count would drift.
        cachedBytes_ -= hit->second->body->size();
        cache_.erase(hit);
    }

    // Non-blocking, so that a FIFO or device in the folder cannot stall the
    // server's queue; only regular files are served.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Read::unreadable;
    struct stat opened {};
    // The path may point to something else since the stat above, so the type is checked again on
    // the descriptor actually opened.
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        return Read::unreadable;
    }
    auto content = std::make_shared<std::string>();
    content->resize(static_cast<std::size_t>(opened.st_size));
    std::size_t filled = 0;
    bool failed = false;
    // The end is where read() returns 0, not where st_size put it. For an empty file the buffer
    // starts at size 0, and growing it first keeps read() from being asked for 0 bytes.
    for (;;) {
        if (filled == content->size()) content->resize(filled + 65536);  // grew meanwhile
        const ssize_t n = ::read(fd, content->data() + filled, content->size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            failed = true;
            break;
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (failed) return Read::unreadable;
    content->resize(filled);

    body = content;
    // Both stats must agree, or the path was swapped between them. If the file changes after the
    // fstat, the stored identity is the old one and the next request's comparison drops the entry.
    if (filled <= maxCachedFile && sameFile(info, opened) && settled(opened)) {
        // The whole cache is dropped instead of picking entries. One file is at most 2 MiB, so it
        // fits afterwards, and answers still holding a body keep it alive through their
        // shared_ptr.
        if (cachedBytes_ + filled > maxCachedTotal) {
            cache_.clear();
            cachedBytes_ = 0;
        }
        cache_.emplace(file, std::make_shared<const Cached>(Cached{opened, body}));
        cachedBytes_ += filled;
    }
    return Read::ok;
}

void StaticFiles::answer(LocalConnection& connection, std::string_view method,
                         const std::string& file, std::shared_ptr<const std::string> body,
                         std::string_view requestPath) {
    SendOptions options;
    options.contentType = std::string(mime(extension(file)));
    // Tested on the file, not the request, so a page route such as "/settings" that falls back to
    // the entry page is not stored either.
    if (lastComponent(file) == entryPage) {
        options.noStore = true;
    } else {
        options.immutable = isHashedAsset(requestPath);
    }
    if (method == "HEAD") {
        // The length must be taken before the body is released.
        options.declaredLength = body->size();
        body.reset();
    }
    LocalResponse::send(connection, 200, std::move(body), options);
}

void StaticFiles::serve(LocalConnection& connection, std::string_view method,
                        std::string_view path) {
    // The candidate is built by text and standardised without resolving
    // links; it is read only when it stays inside the folder. A NUL byte
    // (from "%00") would cut the name short in the system call: never a file.
    if (path.find('\0') == std::string_view::npos) {
        std::string joined = root_;
        joined += '/';
        joined += path.empty() ? path : path.substr(1);
        std::string candidate = std::filesystem::path(joined).lexically_normal().string();
        while (candidate.size() > 1 && candidate.back() == '/') candidate.pop_back();
        // The slash belongs to the comparison: with root "/srv/web", the path "/../web2/a.js"
        // becomes "/srv/web2/a.js", which begins with the root's text but not with "/srv/web/".
        const std::string prefix = root_.ends_with('/') ? root_ : root_ + '/';
        if ((candidate == root_ || candidate.starts_with(prefix)) &&
            serveFile(connection, method, candidate, path)) {
            return;
        }
    }

    // Outside the folder, missing, or a folder: the page's own routes (no
    // extension) get the entry page.
    if (path.starts_with("/audio/") || !extension(path).empty()) {
        // A missing script or recording must not come back as an HTML page with status 200.
        sendNotFound(connection, method);
        return;
    }
    const std::string entry = root_ + "/" + std::string(entryPage);
    if (!serveFile(connection, method, entry, path)) sendNotFound(connection, method);
}

bool StaticFiles::serveFile(LocalConnection& connection, std::string_view method,
                            const std::string& file, std::string_view requestPath) {
    std::shared_ptr<const std::string> body;
    switch (load(file, body)) {
        case Read::ok:
            answer(connection, method, file, std::move(body), requestPath);
            return true;
        case Read::unreadable:
            // An empty 200 would pass for a real, empty file.
            LocalResponse::sendError(connection, 500, "file not readable");
            return true;
        // Nothing has been sent yet, so serve() can still choose another answer.
        case Read::missing:
        case Read::directory:
            break;
    }
    return false;
}

}  // namespace tovren

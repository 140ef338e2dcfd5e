/*
 * Hashes files and lists the pieces a manifest names. sha256Hex streams a file through one fixed
 * buffer, so memory use doesn't grow with file size, and pieces flattens the stems into one list
 * in manifest order, failing as a whole on the first malformed item. The build id is delegated to
 * StreamIndexV2, which keeps a single rule for both formats.
 */
#include "packs/core/catalogue/PackArchive.h"

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "packs/core/catalogue/PackJson.h"
#include "packs/core/catalogue/PackNames.h"
#include "packs/core/catalogue/StreamIndexV2.h"
#include "support/Crypto.h"
#include "support/Json.h"

namespace tovren::PackArchive {

namespace {

constexpr std::size_t chunkBytes = 1'048'576;

bool isLowerHexPrefix(const std::string& text) {
    // Passing the text's own size as the expected length leaves the digits as the thing to test,
    // so the prefix may be of any length from 8 up.
    return text.size() >= 8 && PackNames::isHex(text, static_cast<long long>(text.size()));
}

}  // namespace

std::string sha256Hex(const std::filesystem::path& file) {
    int fd;
    do {
        fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw PackArchiveError(PackArchiveError::Case::unreadable);
    // Closes the descriptor on every way out of the function, including the exceptions thrown from
    // the read loop.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    Sha256Stream stream;
    std::vector<char> buffer(chunkBytes);
    for (;;) {
        ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            // A read interrupted by a signal is repeated. A short read is no error: just the bytes
            // received are hashed, and only a result of 0 ends the loop.
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "read " + file.string());
        }
        if (got == 0) break;
        stream.update(buffer.data(), static_cast<std::size_t>(got));
    }
    Digest digest = stream.finish();
    return hexEncode(digest.data(), digest.size());
}

std::vector<Piece> pieces(const nlohmann::json& manifest) {
    const Json* stems = json::member(manifest, "stems");
    if (stems == nullptr || !stems->is_array()) throw PackArchiveError::manifest("no stems");
    for (const auto& stem : *stems) {
        if (!stem.is_object()) throw PackArchiveError::manifest("no stems");
    }
    std::vector<Piece> out;
    for (const auto& stem : *stems) {
        const Json* list = json::member(stem, "pieces");
        // A stem without a piece array adds nothing, but a bad item inside one rejects the
        // manifest. Repeated file names are kept here; DeliveryCheck::check is where they are
        // refused.
        if (list == nullptr || !list->is_array()) continue;
        for (const auto& item : *list) {
            const Json* file = json::member(item, "file");
            const Json* sha = json::member(item, "sha");
            auto bytes = PackJson::truncated(json::member(item, "bytes"));
            if (file == nullptr || !file->is_string() || sha == nullptr || !sha->is_string() ||
                !bytes || *bytes < 1) {
                throw PackArchiveError::manifest("a piece without file, bytes or sha");
            }
            auto name = file->get<std::string>();
            auto prefix = sha->get<std::string>();
            if (!PackNames::isFile(name) || !isLowerHexPrefix(prefix)) {
                throw PackArchiveError::manifest("a piece without file, bytes or sha");
            }
            out.push_back(Piece{std::move(name), *bytes, std::move(prefix)});
        }
    }
    return out;
}

std::string buildId(std::string_view manifestSha, std::string_view graphSha) {
    return StreamIndexV2::buildId(manifestSha, graphSha);
}

}  // namespace tovren::PackArchive

// The archive-era archives: one ustar file per build, checked against its
// catalogue entry and unpacked flat into a folder.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <optional>
#include <system_error>

#include "packs/core/catalogue/PackArchive.h"
#include "packs/core/catalogue/PackIndex.h"
#include "packs/core/catalogue/PackJson.h"
#include "packs/core/catalogue/PackNames.h"
#include "packs/core/catalogue/StoreFiles.h"
#include "support/Ascii.h"
#include "support/AtomicFile.h"
#include "support/Crypto.h"
#include "support/Json.h"
#include "support/Text.h"

namespace tovren::PackArchive {

namespace fs = std::filesystem;

namespace {

// The ustar layout counts in blocks of this size: one header block, then the data padded to a
// whole number of blocks.
constexpr std::size_t blockBytes = 512;
constexpr std::size_t unpackChunkBytes = 1'048'576;
constexpr int membersMax = 10'000;

// Owns one open descriptor and closes it at the end of its scope, so the many throws in unpack
// leave none open. Copying is deleted because two owners would close the same number twice.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Takes its code from errno, so it belongs directly behind a failed system call.
[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Reads until `size` bytes or the end of the file; answers the count read.
std::size_t readUpTo(int fd, char* out, std::size_t size) {
    std::size_t got = 0;
    // A single read may return less than asked for. Looping until the buffer is full means a short
    // count can only be the end of the file, which the callers rely on to detect truncation.
    while (got < size) {
        ssize_t n = ::read(fd, out + got, size - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("read archive");
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

void writeAll(int fd, const char* data, std::size_t size, const fs::path& file) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("write " + file.string());
        }
        // A write may take only part of the data, so the rest is offered again from where it
        // stopped.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// A base-8 number of at most `max`; nothing for any other text.
std::optional<std::int64_t> octal(std::string_view text, std::int64_t max) {
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '7') return std::nullopt;
        // "644" goes 6, then 6 * 8 + 4 = 52, then 52 * 8 + 4 = 420. Checking the limit after each
        // digit stops a long text early instead of at its end.
        value = value * 8 + (c - '0');
        if (value > max) return std::nullopt;  // also keeps the value from overflowing
    }
    return value;
}

struct Member {
    std::int64_t bytes = 0;
    std::string sha;
};

}  // namespace

// Cuts a fixed-width header field at its first NUL. A field that fills its whole width has none;
// find then gives npos and the full width is kept.
std::string field(std::string_view block, std::size_t offset, std::size_t length) {
    std::string_view bytes = block.substr(offset, length);
    bytes = bytes.substr(0, bytes.find('\0'));
    if (!text::isValidUtf8(bytes)) throw PackArchiveError::format("header text");
    return std::string(bytes);
}

// The length is compared first because it is cheap; a file of the wrong size is refused without
// being hashed. A file whose size can't be had counts as a length error too.
void checkFile(const fs::path& archive, const PackEntry& entry) {
    auto bytes = StoreFiles::size(archive);
    if (!bytes || *bytes != entry.bytes) throw PackArchiveError(PackArchiveError::Case::length);
    if (sha256Hex(archive) != entry.sha256) throw PackArchiveError(PackArchiveError::Case::digest);
}

// Works in two stages. The loop streams each member to the folder and records its size and SHA-256
// in the table; the checks after it compare that table with the catalogue entry and the manifest.
// The manifest may stand anywhere in the archive, so files are written before they are judged. A
// throw leaves them behind, and the caller must discard the folder, as PackStore::install does.
void unpack(const fs::path& archive, const fs::path& folder, const PackEntry& entry) {
    int archiveFd;
    do {
        archiveFd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    } while (archiveFd < 0 && errno == EINTR);
    if (archiveFd < 0) throw PackArchiveError(PackArchiveError::Case::unreadable);
    Descriptor input(archiveFd);
    fs::create_directories(folder);

    std::map<std::string, Member, std::less<>> table;
    std::string manifestBytes;
    int count = 0;
    std::array<char, blockBytes> header{};
    std::vector<char> buffer(unpackChunkBytes);
    for (;;) {
        const std::size_t got = readUpTo(input.get(), header.data(), header.size());
        // An archive that stops exactly on a block boundary ends normally here, even without a
        // closing zero block.
        if (got == 0) break;
        if (got < blockBytes) throw PackArchiveError::format("short header");
        const std::string_view block(header.data(), header.size());
        // The first all-zero block ends the archive; nothing behind it is read.
        if (block.find_first_not_of('\0') == std::string_view::npos) break;
        if (count == membersMax) throw PackArchiveError::format("too many entries");
        // Only five characters are compared, so the byte that follows the magic may be a NUL or a
        // space.
        if (field(block, 257, 5) != "ustar") throw PackArchiveError::format("not ustar");
        const std::string name = field(block, 0, 100);
        const char type = block[156];
        // '0' and NUL both mark a regular file. Directories, links and extension records are
        // refused.
        if (type != '0' && type != '\0') throw PackArchiveError::entry(name);
        // The prefix field would add a directory path, so it must be empty. isFile admits no
        // separator and no leading dot, which keeps folder / name directly inside the folder. A
        // repeated name would overwrite a file whose digest is already in the table.
        if (!field(block, 345, 155).empty() || !PackNames::isFile(name) || table.contains(name)) {
            throw PackArchiveError::entry(name);
        }
        // No member can be larger than the archive, so the entry's byte count is the limit. The
        // text "00000001750" gives 512 + 448 + 40 = 1000.
        auto size = octal(ascii::trimSpacesAndTabs(field(block, 124, 12)), entry.bytes);
        if (!size) throw PackArchiveError::format("size of " + name);

        const fs::path target = folder / name;
        int outFd;
        do {
            outFd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        } while (outFd < 0 && errno == EINTR);
        if (outFd < 0) throw PackArchiveError(PackArchiveError::Case::unreadable);
        Descriptor output(outFd);

        Sha256Stream digest;
        const bool isManifest = name == "manifest.json";
        std::int64_t remaining = *size;
        while (remaining > 0) {
            // Memory stays at one chunk however large the member is. If the file ends early, the
            // next turn reads 0 bytes and reports the truncation.
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::int64_t>(remaining, unpackChunkBytes));
            const std::size_t n = readUpTo(input.get(), buffer.data(), want);
            if (n == 0) throw PackArchiveError::format("truncated " + name);
            digest.update(buffer.data(), n);
            writeAll(output.get(), buffer.data(), n, target);
            // The manifest is also kept in memory, so the bytes parsed below are the very bytes
            // that were hashed.
            if (isManifest) manifestBytes.append(buffer.data(), n);
            remaining -= static_cast<std::int64_t>(n);
        }
        // Data is padded to the next block: 1000 bytes leave a tail of 488 and need 24 more, while
        // 1024 bytes need none. The header array serves as scratch space, since the next turn
        // refills it.
        if (const std::size_t tail = static_cast<std::size_t>(*size % blockBytes); tail != 0) {
            const std::size_t padding = blockBytes - tail;
            if (readUpTo(input.get(), header.data(), padding) < padding) {
                throw PackArchiveError::format("truncated " + name);
            }
        }
        Digest sum = digest.finish();
        table[name] = Member{*size, hexEncode(sum.data(), sum.size())};
        ++count;
    }

    auto manifestMember = table.find("manifest.json");
    if (manifestMember == table.end()) throw PackArchiveError::manifest("missing");
    auto graphMember = table.find("phrase-graph.json");
    // The build id is derived from the digests of these two files, so a match ties both to the
    // build in the catalogue. It comes before either file is parsed.
    if (graphMember == table.end() ||
        buildId(manifestMember->second.sha, graphMember->second.sha) != entry.build) {
        throw PackArchiveError::manifest("not the build the index names");
    }
    FileRead graph = readWholeFile(folder / "phrase-graph.json");
    if (graph.status != FileRead::Status::ok || !json::parseObject(graph.bytes)) {
        throw PackArchiveError::format("phrase-graph.json is not a JSON object");
    }
    auto manifest = json::parseObject(manifestBytes);
    if (!manifest) throw PackArchiveError::manifest("unreadable");
    const Json* id = json::member(*manifest, "id");
    const Json* mode = json::member(*manifest, "mode");
    if (id == nullptr || !id->is_string() || id->get<std::string>() != entry.id ||
        mode == nullptr || !mode->is_string() || mode->get<std::string>() != entry.mode) {
        throw PackArchiveError::manifest("another pack");
    }
    // Only a boolean true refuses the pack; a manifest without this member goes on.
    if (const Json* test = json::member(*manifest, "test");
        test && test->is_boolean() && test->get<bool>()) {
        throw PackArchiveError::manifest("a test pack");
    }
    auto version = PackJson::whole(json::member(*manifest, "version"));
    // The manifest's "version" is held against the entry's player number, not against a pack
    // revision.
    if (!version || *version != entry.player) throw PackArchiveError::manifest("version");

    std::set<std::string, std::less<>> listed;
    for (const Piece& piece : pieces(*manifest)) {
        auto member = table.find(piece.file);
        if (member == table.end()) throw PackArchiveError::piece(piece.file + ": missing");
        if (member->second.bytes != piece.bytes)
            throw PackArchiveError::piece(piece.file + ": size");
        // The manifest may give just the leading digits of a digest, so this is a prefix match
        // against the full one.
        if (!member->second.sha.starts_with(piece.sha)) {
            throw PackArchiveError::piece(piece.file + ": sha");
        }
        listed.insert(piece.file);
    }
    if (listed.empty()) throw PackArchiveError::manifest("no pieces");
    // The loop above proved that each listed piece is in the archive; this is the reverse check,
    // that each unpacked file is one of the two fixed files or a listed piece.
    for (const auto& [name, member] : table) {
        if (name != "manifest.json" && name != "phrase-graph.json" && !listed.contains(name)) {
            throw PackArchiveError::entry(name);
        }
    }
}

}  // namespace tovren::PackArchive

#include "calendar/desktop/DeviceIdentity.h"

#include <cctype>
#include <system_error>

#include "support/AtomicFile.h"
#include "support/Crypto.h"
#include "support/Log.h"

namespace tovren {
namespace {

// The key of the keyed hash: fixed for this application, so the same machine
// always gives the same identity here and an unrelated one elsewhere.
constexpr std::string_view kApplicationKey = "com.quelvarion.tovren.calendar.device";

std::string trimmed(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.pop_back();
    }
    std::size_t start = 0;
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) {
        ++start;
    }
    return text.substr(start);
}

// machine-id(5): 32 lower-case hexadecimal digits, never all zero.
bool isMachineId(const std::string& text) {
    if (text.size() != 32) return false;
    bool nonZero = false;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        if (c != '0') nonZero = true;
    }
    return nonZero;
}

bool isUuid(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

std::string uuidText(const Digest& digest) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0xF];
    }
    return out;
}

}  // namespace

std::string deviceIdentity(const std::filesystem::path& machineIdFile,
                           const std::filesystem::path& folder) {
    const FileRead machine = readWholeFile(machineIdFile);
    if (machine.status == FileRead::Status::ok) {
        std::string id = trimmed(machine.bytes);
        for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (isMachineId(id)) return uuidText(hmacSha256(kApplicationKey, id));
    }

    const auto kept = folder / "device-id";
    const FileRead stored = readWholeFile(kept);
    if (stored.status == FileRead::Status::ok) {
        const std::string id = trimmed(stored.bytes);
        if (isUuid(id)) return id;
    }
    // Only a missing or unusable file is replaced: one that cannot be read
    // for another reason may still hold the identity of earlier launches.
    const std::string fresh = makeUuid();
    if (stored.status == FileRead::Status::failed) {
        logLine("calendar: the kept device identity cannot be read: " + stored.error.message());
        return "unavailable-" + fresh;
    }
    try {
        std::filesystem::create_directories(folder);
        atomicReplace(kept, fresh + "\n", std::filesystem::perms(0600));
        return fresh;
    } catch (const std::exception& error) {
        logLine(std::string("calendar: the device identity cannot be kept: ") + error.what());
        return "unavailable-" + fresh;
    }
}

}  // namespace tovren

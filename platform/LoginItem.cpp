/*
 * Keeps the login item as one desktop entry file and holds nothing in memory but its path. Each
 * status call reads the file afresh, so a switch made elsewhere shows at the next query;
 * registering and unregistering write and remove that same file.
 */
#include "platform/LoginItem.h"

#include <sstream>
#include <string>

#include "platform/DesktopEntry.h"
#include "support/AtomicFile.h"

namespace tovren {

std::optional<LoginItem> LoginItem::forApplication(std::string_view identifier) {
    const auto folder = DesktopEntry::autostartFolder();
    if (!folder) return std::nullopt;
    return LoginItem(*folder / (std::string(identifier) + ".desktop"));
}

LoginItem::Status LoginItem::status() const {
    const FileRead read = readWholeFile(entryFile_);
    if (read.status != FileRead::Status::ok) return Status::notRegistered;
    std::istringstream lines(read.bytes);
    std::string line;
    // Keys count only inside the main group: a "Hidden=true" before the first header or under
    // another group is passed over.
    bool inMainGroup = false;
    while (std::getline(lines, line)) {
        // getline leaves the "\r" of a CRLF file, which would defeat the whole-line comparisons
        // below.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with("[")) {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup) continue;
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false")
            return Status::disabled;
    }
    return Status::enabled;
}

void LoginItem::registerExecutable(const std::filesystem::path& executable) const {
    DesktopEntry::install(entryFile_, DesktopEntry::autostartEntry(executable));
}

void LoginItem::unregister() const {
    std::error_code error;
    std::filesystem::remove(entryFile_, error);
    if (error)
        throw std::filesystem::filesystem_error("cannot remove the login item", entryFile_, error);
}

}  // namespace tovren

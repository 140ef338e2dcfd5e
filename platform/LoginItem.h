#pragma once
// "Open at Login" for the application: an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/<identifier>.desktop) that names the
// executable to start when the user logs in.
#include <filesystem>
#include <optional>
#include <string_view>

namespace tovren {

class LoginItem {
public:
    enum class Status { notRegistered, enabled, disabled };

    explicit LoginItem(std::filesystem::path entryFile) : entryFile_(std::move(entryFile)) {}
    // The entry of the application with this identifier; nullopt when no
    // home folder is known.
    static std::optional<LoginItem> forApplication(std::string_view identifier);

    // enabled: the entry exists and neither hides itself ("Hidden=true") nor
    // is switched off ("X-GNOME-Autostart-enabled=false"); disabled: it does
    // one of those; notRegistered: no entry (or it cannot be read).
    Status status() const;
    // Writes the entry for `executable`. Throws std::system_error or
    // std::filesystem::filesystem_error.
    void registerExecutable(const std::filesystem::path& executable) const;
    // Removes the entry; no entry is no failure. Throws on other failures.
    void unregister() const;

    const std::filesystem::path& entryFile() const { return entryFile_; }

private:
    std::filesystem::path entryFile_;
};

}  // namespace tovren

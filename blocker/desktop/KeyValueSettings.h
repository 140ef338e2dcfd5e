#pragma once
// The application's small key-value settings file ("settings.ini" under
// $XDG_CONFIG_HOME/Tovren, or a test run's own folder): texts under keys
// such as "blocker.timeFormat". Every write replaces the file atomically.
// Safe to use from several threads.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace tovren {

class KeyValueSettings {
public:
    explicit KeyValueSettings(std::filesystem::path file) : file_(std::move(file)) {}
    // $XDG_CONFIG_HOME/Tovren/settings.ini (default ~/.config); nullopt
    // without a home folder.
    static std::optional<std::filesystem::path> defaultFile();

    std::optional<std::string> get(const std::string& key) const;
    // A failed write is dropped: the value is asked for again next time.
    void set(const std::string& key, const std::string& value);

    const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path file_;
    mutable std::mutex lock_;
};

}  // namespace tovren

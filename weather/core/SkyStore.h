#pragma once
// Where the weather document lives: the storage interface the engine uses,
// the store on a folder (sky.json and its backup sky.json.bak, both replaced
// atomically with mode 0600), and the choice of that folder.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tovren {

class SkyDataStore {
public:
    virtual ~SkyDataStore() = default;
    // The stored bytes; none when there are none or they cannot be read.
    virtual std::optional<std::string> load() = 0;
    // Replaces the document; throws on failure.
    virtual void save(std::string_view data) = 0;
    // Keeps `data` as the backup copy; throws on failure.
    virtual void backup(std::string_view data) = 0;
};

class FileSkyStore final : public SkyDataStore {
public:
    static constexpr const char* fileName = "sky.json";
    static constexpr const char* backupName = "sky.json.bak";

    explicit FileSkyStore(std::filesystem::path directory);

    std::optional<std::string> load() override;
    // Creates the folder and its parents when missing, then replaces the file
    // through a temporary file in the same folder. Throws std::system_error
    // (or std::filesystem::filesystem_error for the folder); the old file is
    // then unchanged and no temporary file stays.
    void save(std::string_view data) override;
    void backup(std::string_view data) override;

    const std::filesystem::path& directory() const { return directory_; }
    std::filesystem::path fileURL() const { return directory_ / fileName; }
    std::filesystem::path backupURL() const { return directory_ / backupName; }

private:
    void write(const std::filesystem::path& target, std::string_view data);
    std::filesystem::path directory_;
};

namespace SkyPaths {
// <dataDir>/sky when the data folder setting (TOVREN_DATA_DIR) names one,
// else the application's data folder (Tovren under the XDG data home). Not
// created here.
std::filesystem::path directory(const std::optional<std::filesystem::path>& dataDir);
}  // namespace SkyPaths

}  // namespace tovren

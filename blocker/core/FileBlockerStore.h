#pragma once
// The state document "blocker.json" and its backups in one folder.
#include <filesystem>
#include <functional>

#include "blocker/core/BlockerDataStore.h"

namespace tovren {

class FileBlockerStore final : public BlockerDataStore {
public:
    explicit FileBlockerStore(std::filesystem::path directory);

    // The production folder: the application's data folder
    // ($XDG_DATA_HOME/Tovren, by default ~/.local/share/Tovren).
    static FileBlockerStore tovrenSupport();

    const std::filesystem::path& directory() const { return directory_; }

    // Runs inside every save after the temporary file is written and flushed
    // and before the rename; throwing aborts the save.
    std::function<void()> beforeRename;

    // nullopt when there is no file (or no folder); any other read failure
    // throws std::system_error, so a document that exists is never taken for
    // an absent one.
    std::optional<std::string> load() override;
    // Writes a flushed temporary file in the folder and renames it over
    // "blocker.json"; clears temporary files of earlier interrupted saves.
    void save(std::string_view bytes) override;
    void backup(std::string_view bytes, const std::string& name) override;

    static constexpr const char* documentName = "blocker.json";

private:
    void removeLeftoverTemporaryFiles() const;

    std::filesystem::path directory_;
};

}  // namespace tovren

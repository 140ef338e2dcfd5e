#pragma once
// How a launch builds the blocker: whether this run has one at all, where
// the engine keeps its state, which login item and settings file it uses,
// and the engine, the desktop services and the page bridge themselves.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "settings/AppSettings.h"
#include "shell/TerminationFlow.h"
#include "support/ServerOwnership.h"

namespace tovren {

class BlockerBridge;
class BlockerCore;
class BlockerSystem;
class KeyValueSettings;
class Queue;

struct BlockerAssembly {
    struct Facts {
        AppSettings settings;
        ServerOwnership ownership = ServerOwnership::failed;
        std::string appURL;
        bool development = false;
        std::string bundleIdentifier;
    };

    std::shared_ptr<BlockerCore> core;
    std::shared_ptr<BlockerBridge> bridge;
    std::shared_ptr<BlockerSystem> system;
    std::shared_ptr<KeyValueSettings> settingsFile;

    // The folder of the engine's state file; none when this run has no
    // blocker (a test run without --qa-blocker or without its data folder).
    static std::optional<std::filesystem::path> storeFolder(const Facts& facts);
    // The key-value settings file of the blocker (clock style, access words,
    // the first-block note): a test run keeps it in its own data folder.
    static std::optional<std::filesystem::path> settingsFilePath(const AppSettings& settings);
    // None when this run has no blocker.
    static std::optional<BlockerAssembly> make(const Facts& facts, Queue& main);
};

// What quitting and closing the window ask of the engine.
class BlockerSessionSource final : public FocusSessionSource {
public:
    explicit BlockerSessionSource(std::shared_ptr<BlockerCore> core) : core_(std::move(core)) {}
    std::optional<std::string> lifecycleSessionId() const override;
    void prepareExit(SystemTime at) override;
    bool keepsRunningAfterWindowClose() const override;

private:
    std::shared_ptr<BlockerCore> core_;
};

}  // namespace tovren

#pragma once
// The front app, hiding and activating apps under KDE Plasma's KWin through
// a small KWin script of our own (tovren-blocker.js, in the bundle's
// resources): loaded over D-Bus when the desktop is made (at the start of
// blocking), it reports the active window and the windows' frames to a
// D-Bus object of this desktop, and minimises or activates the windows
// named to it, and keeps this process's own card over the window it covers,
// above every other window. KWin loads a copy written for this connection:
// its unique bus name is the script's only partner, so no name another
// process could own first stands between them. The object answers KWin's
// own connection only. The script is unloaded when the desktop is dropped.
// Main thread only.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blocker/host/DesktopHelperState.h"
#include "blocker/host/DesktopSession.h"

typedef struct _GDBusConnection GDBusConnection;

namespace tovren {

class KwinDesktop final : public DesktopSession {
public:
    // The name the script is loaded under in KWin.
    static constexpr const char* scriptName = "tovren-blocker";

    // Loads the script on `bus` (default: the session bus) from `script`
    // (default: the bundle's Resources/kwin/tovren-blocker.js);
    // `desktopEntryFolders` hold the installed entries app ids are matched
    // against.
    explicit KwinDesktop(GDBusConnection* bus = nullptr,
                         std::optional<std::filesystem::path> script = std::nullopt,
                         std::optional<std::vector<std::string>> desktopEntryFolders =
                             std::nullopt);
    ~KwinDesktop() override;
    KwinDesktop(const KwinDesktop&) = delete;
    KwinDesktop& operator=(const KwinDesktop&) = delete;

    // Whether KWin's scripting answers on `bus` (default: the session bus).
    static bool answersOn(GDBusConnection* bus = nullptr);

    std::string name() const override;
    // The front app, hiding, frames, and the card put over windows.
    DesktopAbilities abilities() override;
    // The script is loaded and has reported the windows at least once.
    bool available() const;
    // Which of KWin's script interfaces ran: "kwin5" (5.27) or "plasma6";
    // empty until the script has reported.
    std::string scriptInterface() const;
    // Whether the script runs (it has reported) and, when not, why: KWin
    // not answering, the script missing, refused or not run by KWin, or
    // run but silent (an error in it; KWin's own log tells which).
    DesktopHelperState helperState() const;

    std::optional<BlockerFrontmost> frontmost(std::uint32_t passOver = 0) override;
    std::optional<std::uint32_t> frontWindow(std::uint32_t passOver = 0) override;
    bool hide(const std::string& appID) override;
    bool activate(const std::string& appID) override;
    std::vector<BlockerReturnPlacement::Window> windows() override;
    std::string titleOf(std::uint32_t window) override;
    std::optional<std::uint32_t> activeWindow() override;
    // Asks the script to move this process's window `window` to `frame`,
    // keep it above on every desktop and activate it.
    bool placeOwnWindow(std::uint32_t window, BrowserBounds frame) override;
    std::unique_ptr<BlockerWaitToken> observeActivation(
        std::function<void(BlockerFrontmost)> activated) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tovren

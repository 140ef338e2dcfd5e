#pragma once
// The desktop where no back-end answers: nothing is in front, nothing is
// hidden or listed, and every ability is false, so the log and the page's
// access words say that apps are neither seen nor hidden here.
#include "blocker/host/DesktopSession.h"

namespace tovren {

class NoDesktopSession final : public DesktopSession {
public:
    std::string name() const override;
    DesktopAbilities abilities() override;
    std::optional<BlockerFrontmost> frontmost(std::uint32_t passOver = 0) override;
    std::optional<std::uint32_t> frontWindow(std::uint32_t passOver = 0) override;
    bool hide(const std::string& appID) override;
    bool activate(const std::string& appID) override;
    std::vector<BlockerReturnPlacement::Window> windows() override;
    std::string titleOf(std::uint32_t window) override;
    std::optional<std::uint32_t> activeWindow() override;
    std::unique_ptr<BlockerWaitToken> observeActivation(
        std::function<void(BlockerFrontmost)> activated) override;
};

}  // namespace tovren

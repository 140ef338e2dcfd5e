/*
 * Answers each question about the desktop with an empty value and each request to hide or activate
 * with false, keeping no state and calling no window system.
 */
#include "blocker/host/NoDesktopSession.h"

namespace tovren {

namespace {

class NoDesktopSessionToken final : public BlockerWaitToken {
public:
    // Nothing was registered, so there is nothing to undo.
    void cancel() override {}
};

}  // namespace

std::string NoDesktopSession::name() const { return "none"; }
DesktopAbilities NoDesktopSession::abilities() { return {}; }
std::optional<BlockerFrontmost> NoDesktopSession::frontmost(std::uint32_t) { return std::nullopt; }
std::optional<std::uint32_t> NoDesktopSession::frontWindow(std::uint32_t) { return std::nullopt; }
bool NoDesktopSession::hide(const std::string&) { return false; }
bool NoDesktopSession::activate(const std::string&) { return false; }
std::vector<BlockerReturnPlacement::Window> NoDesktopSession::windows() { return {}; }
std::string NoDesktopSession::titleOf(std::uint32_t) { return {}; }
std::optional<std::uint32_t> NoDesktopSession::activeWindow() { return std::nullopt; }
// The callback is dropped without being called; the caller still gets a real token to hold and
// cancel.
std::unique_ptr<BlockerWaitToken> NoDesktopSession::observeActivation(
    std::function<void(BlockerFrontmost)>) {
    return std::make_unique<NoDesktopSessionToken>();
}

}  // namespace tovren

/*
 * Keeps observers under increasing keys and hands out tokens that erase them, so that telling goes
 * in the order of adding.
 */
#include "blocker/host/DesktopObservers.h"

#include <utility>

namespace tovren {

namespace {

class DesktopObserverToken final : public BlockerWaitToken {
public:
    explicit DesktopObserverToken(std::function<void()> drop) : drop_(std::move(drop)) {}
    ~DesktopObserverToken() override { cancel(); }
    void cancel() override {
        // Emptying drop_ before the call makes a second cancel, or the destructor after a cancel,
        // do nothing.
        if (auto drop = std::exchange(drop_, nullptr)) drop();
    }

private:
    std::function<void()> drop_;
};

}  // namespace

std::unique_ptr<BlockerWaitToken> DesktopObservers::add(Observer observer) {
    const int key = next_++;
    observers_.emplace(key, std::move(observer));
    return std::make_unique<DesktopObserverToken>([this, key] { observers_.erase(key); });
}

void DesktopObservers::tell(const BlockerFrontmost& front) {
    // Iterating a copy keeps a function alive while it drops itself. If A drops B, B is still in
    // the copy but no longer in observers_, and is skipped; one added meanwhile waits for the next
    // telling.
    const auto current = observers_;
    for (const auto& [key, observer] : current) {
        if (observers_.contains(key)) observer(front);
    }
}

std::unique_ptr<BlockerWaitToken> DesktopObservers::none() {
    return std::make_unique<DesktopObserverToken>(nullptr);
}

}  // namespace tovren

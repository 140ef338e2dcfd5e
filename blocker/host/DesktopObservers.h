#pragma once
// The observers of the app in front that a desktop back-end keeps: each one
// added stays until its token is cancelled or dropped (which must happen
// before the list goes), and each is told in turn, also when one drops
// itself or the others while being told. Main thread only.
#include <functional>
#include <map>
#include <memory>

#include "blocker/host/BlockerEnforcementEnvironment.h"

namespace tovren {

class DesktopObservers {
public:
    using Observer = std::function<void(BlockerFrontmost)>;

    std::unique_ptr<BlockerWaitToken> add(Observer observer);
    bool empty() const { return observers_.empty(); }
    void tell(const BlockerFrontmost& front);
    // A token for an observer that was never added (nothing to watch).
    static std::unique_ptr<BlockerWaitToken> none();

private:
    std::map<int, Observer> observers_;
    int next_ = 0;
};

}  // namespace tovren

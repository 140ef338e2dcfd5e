#pragma once
// An answer a fake service holds back until the test lets it go, and at the
// latest when the test's body ends, however it ends, so that the fake can
// stop. The fake's handler waits on a copy of released().
#include <future>

namespace tovren::testkit {

class HeldAnswer {
public:
    HeldAnswer() = default;
    HeldAnswer(const HeldAnswer&) = delete;
    HeldAnswer& operator=(const HeldAnswer&) = delete;
    ~HeldAnswer() { letGo(); }

    std::shared_future<void> released() const { return released_; }
    // The test's thread only.
    void letGo() {
        if (let_) return;
        let_ = true;
        promise_.set_value();
    }

private:
    std::promise<void> promise_;
    std::shared_future<void> released_ = promise_.get_future().share();
    bool let_ = false;
};

}  // namespace tovren::testkit

#pragma once
// Hand-driven doubles for the blocker host: waits and timers fired by the
// test, and a desktop whose front app, windows and tab readings the test
// sets.
#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blocker/host/BlockerEnforcementEnvironment.h"
#include "blocker/host/BlockerWaitSource.h"
#include "blocker/host/BrowserTabReading.h"

namespace tovren::hosttest {

// A cancellable entry shared between a source and its token.
struct Pending {
    double seconds = 0;
    std::function<void()> work;
    bool cancelled = false;
};

class PendingToken final : public BlockerWaitToken {
public:
    explicit PendingToken(std::shared_ptr<Pending> pending) : pending_(std::move(pending)) {}
    ~PendingToken() override { cancel(); }
    void cancel() override { pending_->cancelled = true; }

private:
    std::shared_ptr<Pending> pending_;
};

class FakeWaits final : public BlockerWaitSource,
                        public BlockerTimerSource,
                        public BlockerClockEvents {
public:
    std::vector<std::shared_ptr<Pending>> waits;
    std::vector<std::shared_ptr<Pending>> timers;
    std::vector<std::shared_ptr<Pending>> watchers;

    std::unique_ptr<BlockerWaitToken> wait(double seconds, std::function<void()> then) override {
        return add(waits, seconds, std::move(then));
    }
    std::unique_ptr<BlockerWaitToken> every(double seconds, std::function<void()> tick) override {
        return add(timers, seconds, std::move(tick));
    }
    std::unique_ptr<BlockerWaitToken> watch(std::function<void()> changed) override {
        return add(watchers, 0, std::move(changed));
    }

    static std::size_t live(const std::vector<std::shared_ptr<Pending>>& list) {
        std::size_t n = 0;
        for (const auto& p : list) n += p->cancelled ? 0 : 1;
        return n;
    }
    // The one live entry with this period, or nullptr.
    static std::shared_ptr<Pending> liveWith(const std::vector<std::shared_ptr<Pending>>& list,
                                             double seconds) {
        for (const auto& p : list) {
            if (!p->cancelled && p->seconds == seconds) return p;
        }
        return nullptr;
    }
    // Runs a wait's or a tick's work as the main loop would: not once
    // cancelled; a one-shot wait runs once.
    static void fire(const std::shared_ptr<Pending>& p, bool once) {
        if (!p || p->cancelled) return;
        if (once) p->cancelled = true;
        auto work = p->work;
        work();
    }

private:
    static std::unique_ptr<BlockerWaitToken> add(std::vector<std::shared_ptr<Pending>>& list,
                                                 double seconds, std::function<void()> work) {
        auto p = std::make_shared<Pending>(Pending{seconds, std::move(work), false});
        list.push_back(p);
        return std::make_unique<PendingToken>(p);
    }
};

// A browser whose front tab is never read: the tests that use it block apps
// alone.
class NoTabs final : public BrowserTabReading {
public:
    void read(SupportedBrowser, std::int32_t, std::optional<BrowserFrontWindow>,
              std::function<void(std::optional<BrowserTab>)> completion) override {
        completion(std::nullopt);
    }
};

class FakeDesktop final : public BlockerEnforcementEnvironment {
public:
    struct Read {
        SupportedBrowser browser;
        std::int32_t pid;
        std::function<void(std::optional<BrowserTab>)> completion;
        // The window read, for a read of one window beside the front one.
        std::optional<std::uint32_t> window;
    };
    struct Shown {
        enum class Kind { app, browser } kind;
        BlockerReturnContent content;
        std::optional<BrowserTab> tab;
    };

    std::optional<BlockerFrontmost> front;
    bool returnVisible = true;
    bool hideAnswer = true;
    std::vector<BrowserBounds> screens{{0, 0, 1600, 1000}};

    std::vector<std::string> hidden;
    std::vector<std::string> activated;
    std::vector<std::string> captured;
    std::deque<Read> reads;
    std::vector<Shown> shows;
    // The rests told outside the card.
    std::vector<BlockerReturnContent> rests;
    std::vector<std::pair<BlockerReturnContent, BlockerReturnStage>> updates;
    int closes = 0;
    int redraws = 0;
    int holds = 0;
    // Whether the desktop tells of apps' windows, and the apps that have
    // none left.
    bool windowsKnown = true;
    std::vector<std::string> gone;
    std::shared_ptr<Pending> activationWatch;
    // The windows shown, where the desktop lists them, and the one in front.
    std::optional<std::vector<BlockerWindow>> windows;
    std::optional<std::uint32_t> frontID;
    std::vector<std::uint32_t> minimized;
    std::shared_ptr<Pending> windowsWatch;

    bool isReturnVisible() override { return returnVisible; }
    std::optional<BlockerFrontmost> frontmost() override { return front; }
    bool hide(const std::string& id) override {
        hidden.push_back(id);
        return hideAnswer;
    }
    // The second asks due after hides, fired by the test.
    std::vector<std::shared_ptr<Pending>> afterHides;
    std::unique_ptr<BlockerWaitToken> afterHide(std::function<void()> then) override {
        afterHides.push_back(std::make_shared<Pending>(Pending{0.3, std::move(then), false}));
        return std::make_unique<PendingToken>(afterHides.back());
    }
    void activate(const std::string& id) override { activated.push_back(id); }
    void read(SupportedBrowser browser, std::int32_t pid,
              std::function<void(std::optional<BrowserTab>)> completion) override {
        reads.push_back(Read{browser, pid, std::move(completion)});
    }
    std::optional<std::vector<BlockerWindow>> shownWindows() override { return windows; }
    std::optional<std::uint32_t> frontWindow() override { return frontID; }
    std::unique_ptr<BlockerWaitToken> observeWindows(std::function<void()> changed) override {
        windowsWatch = std::make_shared<Pending>(Pending{0, std::move(changed), false});
        return std::make_unique<PendingToken>(windowsWatch);
    }
    bool watchingWindows() const { return windowsWatch && !windowsWatch->cancelled; }
    bool minimizeWindow(std::uint32_t window) override {
        minimized.push_back(window);
        return true;
    }
    void readWindow(SupportedBrowser browser, std::int32_t pid, std::uint32_t window,
                    std::function<void(std::optional<BrowserTab>)> completion) override {
        reads.push_back(Read{browser, pid, std::move(completion), window});
    }
    std::unique_ptr<BlockerWaitToken> observeActivation(
        std::function<void(BlockerFrontmost)> activated) override {
        activationWatch = std::make_shared<Pending>();
        activationWatch->work = [this, activated] {
            if (front) activated(*front);
        };
        return std::make_unique<PendingToken>(activationWatch);
    }
    bool watchingActivation() const { return activationWatch && !activationWatch->cancelled; }
    // The front app changes and the desktop tells the watcher.
    void bringToFront(BlockerFrontmost app) {
        front = std::move(app);
        if (watchingActivation()) {
            auto work = activationWatch->work;
            work();
        }
    }
    // Answers the oldest pending tab reading.
    void answer(std::optional<BrowserTab> tab) {
        auto read = std::move(reads.front());
        reads.pop_front();
        read.completion(std::move(tab));
    }

    void showAppReturn(const BlockerReturnContent& content) override {
        shows.push_back({Shown::Kind::app, content, std::nullopt});
    }
    void tellRest(const BlockerReturnContent& content) override { rests.push_back(content); }
    void showBrowserReturn(const BlockerReturnContent& content, const BrowserTab& tab) override {
        shows.push_back({Shown::Kind::browser, content, tab});
    }
    void updateReturn(const BlockerReturnContent& content, BlockerReturnStage stage) override {
        updates.emplace_back(content, stage);
    }
    void closeReturn() override { ++closes; }
    void redrawReturn() override { ++redraws; }
    void holdReturnInPlace() override { ++holds; }
    std::optional<bool> appHasWindows(const std::string& id) override {
        if (!windowsKnown) return std::nullopt;
        return std::find(gone.begin(), gone.end(), id) == gone.end();
    }
    void captureDisplayBeforeHide(const std::string& id) override { captured.push_back(id); }
    std::vector<BrowserBounds> displays() override { return screens; }
};

}  // namespace tovren::hosttest

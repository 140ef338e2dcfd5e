/*
 * Carries page messages from the main thread to the calendar engine and the answers back. The
 * checks, the navigation counter and the page callbacks stay on the main queue; the engine, the
 * adapter and both timers belong to the calendar queue. Tasks waiting on the calendar queue hold
 * the bridge weakly and lock it when they run, so each finds out for itself whether the bridge
 * still exists. The engine's creation is queued first, so a command finds it either made or
 * failed.
 */
#include "calendar/desktop/CalendarBridge.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "calendar/desktop/CalendarCommandExecution.h"
#include "calendar/engine/CalendarCommand.h"
#include "calendar/engine/CalendarFailure.h"
#include "calendar/engine/CalendarTrust.h"
#include "support/Clock.h"

namespace tovren {
namespace {

// Each round of a batch is a task of its own, so commands that arrive during the pause get their
// turn on the serial queue.
constexpr auto kBatchPause = std::chrono::milliseconds(2000);
constexpr double kPokeQuiet = 0.5;
constexpr double kPokeLongest = 2.0;

}  // namespace

// The bridge as the command execution sees it, holding it weakly.
class CalendarBridge::Host final : public CalendarCommandHost {
public:
    explicit Host(std::weak_ptr<CalendarBridge> bridge) : bridge_(std::move(bridge)) {}
    void scheduleNextBatch() override {
        if (auto b = bridge_.lock()) b->scheduleNextBatch();
    }
    void cancelScheduledBatch() override {
        if (auto b = bridge_.lock()) {
            if (b->scheduledBatch_) b->scheduledBatch_->cancel();
            b->scheduledBatch_.reset();
        }
    }
    // Captures the weak pointer and not this Host, which is a local of one command and may be gone
    // when the store answers.
    std::function<void()> accessCompletion() override {
        return [weak = bridge_] {
            auto bridge = weak.lock();
            if (!bridge) return;
            // The bridge is locked again inside the task, because it can die while the task waits.
            bridge->setup_.calendarQueue->async([weak] {
                auto b = weak.lock();
                if (!b || !b->engine_) return;
                try {
                    b->engine_->finishAccessRequest();
                } catch (...) {
                    // The page learns the outcome from the next state it reads.
                }
            });
        };
    }

private:
    std::weak_ptr<CalendarBridge> bridge_;
};

CalendarBridge::CalendarBridge(Setup setup) : setup_(std::move(setup)) {
    if (!setup_.clock) setup_.clock = &SystemClock::shared();
}

// The creation waits until a shared_ptr owns the bridge: weak_from_this() in createEngine would be
// empty during construction.
std::shared_ptr<CalendarBridge> CalendarBridge::make(Setup setup) {
    std::shared_ptr<CalendarBridge> bridge(new CalendarBridge(std::move(setup)));
    bridge->setup_.calendarQueue->async([weak = std::weak_ptr(bridge)] {
        if (auto b = weak.lock()) b->createEngine();
    });
    return bridge;
}

void CalendarBridge::createEngine() {
    try {
        adapter_ = setup_.adapterFactory();
        engine_ = std::make_unique<CalendarEngine>(adapter_, setup_.fileStore, setup_.hardwareUuid,
                                                   setup_.calendarTitle, setup_.environment);
    } catch (...) {
        // Without an engine every command is answered "problem".
        engine_.reset();
        return;
    }
    // The engine belongs to the bridge, so a strong capture would keep both alive forever. The hop
    // is needed because poke() reads main-thread state.
    engine_->onPoke = [weak = weak_from_this(), main = setup_.mainQueue] {
        main->async([weak] {
            if (auto b = weak.lock()) b->poke();
        });
    };
    // Runs after onPoke is set, so that a poke raised while resuming is not lost. A throw here
    // keeps the engine, and commands still reach it.
    try {
        engine_->resume();
    } catch (...) {
    }
}

bool CalendarBridge::pageOnAllowedOrigin() const {
    std::optional<std::string> url = currentUrl_ ? currentUrl_() : std::nullopt;
    std::optional<std::string_view> view;
    if (url) view = *url;
    return CalendarTrust::allows(true, setup_.allowedOrigin, view, setup_.allowedOrigin);
}

void CalendarBridge::receive(const Json& message, bool mainFrame, const std::string& senderOrigin,
                             Reply reply) {
    // Taken before the hop. If it is 4 here and a navigation makes it 5 while the command waits or
    // runs, the result is withheld, although the command has taken effect.
    const std::int64_t generation = documentGeneration_;
    std::optional<std::string> url = currentUrl_ ? currentUrl_() : std::nullopt;
    std::optional<std::string_view> view;
    if (url) view = *url;
    if (!CalendarTrust::allows(mainFrame, senderOrigin, view, setup_.allowedOrigin)) {
        reply(std::nullopt, "invalid");
        return;
    }
    std::optional<CalendarCommand> command;
    try {
        command = CalendarCommand::parse(message);
    } catch (...) {
        reply(std::nullopt, "invalid");
        return;
    }
    // reply stays in this lambda until the command has returned or thrown, so the catch branches
    // still have it to answer with. main is captured by itself because "problem" must be sent even
    // when the bridge is gone.
    setup_.calendarQueue->async([weak = weak_from_this(), command = std::move(*command),
                                 reply = std::move(reply), generation,
                                 main = setup_.mainQueue]() mutable {
        auto bridge = weak.lock();
        if (!bridge || !bridge->engine_) {
            main->async([reply = std::move(reply)] { reply(std::nullopt, "problem"); });
            return;
        }
        try {
            Host host(weak);
            Json result =
                executeCalendarCommand(command, *bridge->engine_, *bridge->adapter_, host);
            // Holds the bridge strongly, since the counter and the current URL may only be read on
            // the main thread.
            main->async([bridge, reply = std::move(reply), result = std::move(result), generation] {
                if (bridge->documentGeneration_ == generation && bridge->pageOnAllowedOrigin()) {
                    reply(result, std::nullopt);
                } else {
                    reply(std::nullopt, "invalid");
                }
            });
        } catch (const CalendarFailure& failure) {
            // An error can carry only text, so the two failures that bring data along are sent as
            // results with an "error" field; the others send their code.
            std::optional<Json> answer;
            if (failure == CalendarFailure::staleSettings) {
                Json state = nullptr;
                // state() may throw as well; the answer then carries null as its state.
                try {
                    state = bridge->engine_->state().toJson();
                } catch (...) {
                }
                answer = Json{{"error", "stale-settings"}, {"state", state}};
            } else if (failure == CalendarFailure::problem) {
                const auto& stored = bridge->engine_->file().write.problem;
                answer = Json{{"error", "problem"}, {"problem", stored ? *stored : "write-failed"}};
            }
            // Copied, because failure ends with this catch block and the queued task runs later.
            const std::string code(failure.code());
            main->async([reply = std::move(reply), answer = std::move(answer), code] {
                if (answer) {
                    reply(answer, std::nullopt);
                } else {
                    reply(std::nullopt, code);
                }
            });
        } catch (...) {
            main->async([reply = std::move(reply)] { reply(std::nullopt, "problem"); });
        }
    });
}

void CalendarBridge::navigationStarted() {
    // Raised at once, ahead of commands still queued, while beginDocument() waits its turn behind
    // them.
    ++documentGeneration_;
    setup_.calendarQueue->async([weak = weak_from_this()] {
        auto b = weak.lock();
        if (!b) return;
        if (b->scheduledBatch_) b->scheduledBatch_->cancel();
        b->scheduledBatch_.reset();
        if (b->engine_) b->engine_->beginDocument();
    });
}

void CalendarBridge::attachPage(std::function<std::optional<std::string>()> currentUrl,
                                std::function<void(std::int64_t)> callPoke) {
    currentUrl_ = std::move(currentUrl);
    callPoke_ = std::move(callPoke);
}

void CalendarBridge::storeChanged() {
    setup_.calendarQueue->async([weak = weak_from_this()] {
        if (auto b = weak.lock()) b->scheduleChangePoke();
    });
}

void CalendarBridge::scheduleChangePoke() {
    const SystemTime now = setup_.clock->now();
    if (!firstChangeAt_) firstChangeAt_ = now;
    // Each change replaces the waiting poke. With changes 0.4 s apart, the one at 1.6 s gets
    // min(2.0 - 1.6, 0.5) = 0.4 s, so the poke comes 2 s after the first.
    if (scheduledPoke_) scheduledPoke_->cancel();
    const double elapsed = std::chrono::duration<double>(now - *firstChangeAt_).count();
    // A lone change is answered after 0.5 s; a burst postpones the poke, but
    // never past 2 s after its first change.
    double delay = std::min(kPokeLongest - elapsed, kPokeQuiet);
    // Negative when the timer is late or the wall clock jumped ahead; the negated test also turns
    // NaN into 0.
    if (!(delay >= 0)) delay = 0;
    scheduledPoke_ = setup_.calendarQueue->asyncAfter(
        std::chrono::milliseconds(std::llround(delay * 1000)), [weak = weak_from_this()] {
            auto b = weak.lock();
            if (!b) return;
            // Cleared before detect(), so that the next change starts a new burst with its own 2
            // s.
            b->firstChangeAt_.reset();
            b->scheduledPoke_.reset();
            if (b->engine_) {
                try {
                    b->engine_->detect();
                } catch (...) {
                }
            }
            b->setup_.mainQueue->async([weak] {
                if (auto bridge = weak.lock()) bridge->poke();
            });
        });
}

void CalendarBridge::poke() {
    if (!callPoke_ || !pageOnAllowedOrigin()) return;
    // Counts only pokes that are really sent, so a suppressed one leaves no gap.
    callPoke_(++pokeNumber_);
}

void CalendarBridge::refresh() {
    setup_.calendarQueue->async([weak = weak_from_this()] {
        auto b = weak.lock();
        if (!b || !b->engine_) return;
        try {
            b->engine_->resume();
        } catch (...) {
        }
        b->setup_.mainQueue->async([weak] {
            if (auto bridge = weak.lock()) bridge->poke();
        });
    });
}

// Replaces an armed continuation, so at most one waits. A round that throws is followed by another
// as long as the engine still reports a pending batch.
void CalendarBridge::scheduleNextBatch() {
    if (scheduledBatch_) scheduledBatch_->cancel();
    scheduledBatch_ = setup_.calendarQueue->asyncAfter(kBatchPause, [weak = weak_from_this()] {
        auto b = weak.lock();
        if (!b || !b->engine_) return;
        b->scheduledBatch_.reset();
        try {
            b->engine_->continueBatch();
        } catch (...) {
        }
        if (b->engine_->hasPendingBatch()) b->scheduleNextBatch();
    });
}

}  // namespace tovren

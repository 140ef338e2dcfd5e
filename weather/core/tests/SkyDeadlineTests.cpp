// Deadline races: the operation, its timer and the caller's cancellation give
// exactly one outcome, whichever comes first; the losers are cancelled.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "weather/core/SkyAwait.h"
#include "weather/core/SkyFailure.h"
#include "support/SerialQueue.h"

namespace tovren {
namespace {

using namespace std::chrono_literals;

// Runs deadline races on a hand-driven event loop and a manual timer queue, so the order of events
// is fixed by the test and no real time passes. A race is started, then steered by answering the
// operation, advancing the timers or cancelling the caller, and the loop must be pumped before an
// effect can be read. The checks compare one result word with the counts of completions and
// operation cancels. Two further tests stand apart: one lets real threads compete for a one-shot
// result, the other checks the standard limits and their conversion to a delay.
struct TimedOut : std::runtime_error {
    TimedOut() : std::runtime_error("timed out") {}
};

// One race run on a strand of a test-driven io_context, with the timer on a
// manual queue.
class Race {
public:
    // `answerAtOnce`: the operation answers 7 inside its start.
    void start(std::optional<double> limit, bool answerAtOnce = false, bool cancelFirst = false) {
        auto operation = [this, answerAtOnce](std::function<void(SkyOutcome<int>)> done) {
            ++started;
            if (answerAtOnce) {
                done(7);
            } else {
                answer = std::move(done);
            }
            return SkyCancel([this] { ++operationCancels; });
        };
        asio::co_spawn(strand, caller(limit, operation, cancelFirst),
                       asio::bind_cancellation_slot(
                           signal.slot(), [this](std::exception_ptr error, int value) {
                               ++completions;
                               outcome = error ? SkyOutcome<int>(error) : SkyOutcome<int>(value);
                           }));
        // Poll runs what is ready without blocking. A context that runs out of work counts as
        // stopped, and without the restart the next poll would return at once and run nothing.
        io.poll();
        io.restart();
    }
    // The caller: with `cancelFirst` it is cancelled while it waits for
    // something else, before it reaches the race.
    asio::awaitable<int> caller(std::optional<double> limit, sky::Start<int> operation,
                                bool cancelFirst) {
        if (cancelFirst) {
            // By default a cancelled coroutine throws at its next co_await. Switching that off
            // lets it reach the race with the cancellation already recorded.
            co_await asio::this_coro::throw_if_cancelled(false);
            co_await asio::post(strand, asio::use_awaitable);
            // The coroutine emits this while it is itself running, so there is no pending wait to
            // interrupt and only its cancellation state changes.
            signal.emit(asio::cancellation_type::terminal);
            co_await asio::post(strand, asio::use_awaitable);
        }
        co_return co_await sky::withDeadline<int>(timers, limit,
                                                  std::make_exception_ptr(TimedOut()), operation);
    }
    void pump() {
        io.poll();
        io.restart();
    }
    void advance(std::chrono::milliseconds by) {
        // Timers go first, so that whatever they hand to the loop is handled by the pump before
        // the test looks.
        timers.advance(by);
        pump();
    }
    void cancelCaller() {
        // Posted to the strand because a cancellation signal must not be used concurrently with
        // the coroutine it controls.
        asio::post(strand, [this] { signal.emit(asio::cancellation_type::terminal); });
        pump();
    }
    // "7", "timeout", "cancelled", "pending" or "other".
    std::string result() const {
        if (!outcome) return "pending";
        if (auto* value = std::get_if<int>(&*outcome)) return std::to_string(*value);
        // An exception_ptr can only be inspected by rethrowing it. TimedOut is the very error
        // given to the race, so "timeout" means that the limit won.
        try {
            std::rethrow_exception(std::get<std::exception_ptr>(*outcome));
        } catch (const TimedOut&) {
            return "timeout";
        } catch (const SkyCancelled&) {
            return "cancelled";
        } catch (...) {
            return "other";
        }
    }

    asio::io_context io;
    asio::strand<asio::io_context::executor_type> strand = asio::make_strand(io);
    ManualQueue timers;
    asio::cancellation_signal signal;
    std::function<void(SkyOutcome<int>)> answer;
    std::optional<SkyOutcome<int>> outcome;
    int started = 0;
    int completions = 0;
    int operationCancels = 0;
};

TEST(Deadline, OperationAnswersBeforeTheWaitIsInstalled) {
    Race race;
    race.start(5.0, /*answerAtOnce=*/true);
    EXPECT_EQ(race.result(), "7");
    race.advance(10s);
    EXPECT_EQ(race.completions, 1);
    EXPECT_EQ(race.operationCancels, 1);  // cancelled even though it had finished
}

TEST(Deadline, OperationWinsAndTheLateTimerIsDropped) {
    Race race;
    race.start(5.0);
    EXPECT_EQ(race.result(), "pending");
    race.answer(7);
    race.pump();
    EXPECT_EQ(race.result(), "7");
    race.advance(10s);
    EXPECT_EQ(race.completions, 1);
}

TEST(Deadline, LimitPassesFirstAndTheLateValueIsDropped) {
    Race race;
    race.start(5.0);
    race.advance(4999ms);
    EXPECT_EQ(race.result(), "pending");
    race.advance(1ms);
    EXPECT_EQ(race.result(), "timeout");
    EXPECT_EQ(race.operationCancels, 1);
    race.answer(7);  // an operation that ignored its cancellation
    race.pump();
    EXPECT_EQ(race.result(), "timeout");
    EXPECT_EQ(race.completions, 1);
}

TEST(Deadline, LimitsOfZeroNegativeOrNotANumberTimeOutAtOnce) {
    // NaN needs its own case because every ordered comparison with it is false, so a plain "limit
    // <= 0" test would let it through.
    for (double limit : {0.0, -3.0, std::nan("")}) {
        Race race;
        race.start(limit);
        race.advance(0ms);
        EXPECT_EQ(race.result(), "timeout") << limit;
    }
    Race answered;
    // An answer given inside the start beats even a limit of zero.
    answered.start(0.0, /*answerAtOnce=*/true);
    answered.advance(0ms);
    EXPECT_EQ(answered.result(), "7");
}

TEST(Deadline, WithoutALimitOnlyTheOperationOrTheCallerEndsIt) {
    Race race;
    race.start(std::nullopt);
    race.advance(std::chrono::hours(24));
    EXPECT_EQ(race.result(), "pending");
    race.answer(7);
    race.pump();
    EXPECT_EQ(race.result(), "7");
}

TEST(Deadline, CallerCancellationEndsTheWaitAtOnce) {
    Race race;
    race.start(5.0);
    race.cancelCaller();
    EXPECT_EQ(race.result(), "cancelled");
    EXPECT_EQ(race.operationCancels, 1);
    race.answer(7);
    race.advance(10s);
    EXPECT_EQ(race.completions, 1);
}

TEST(Deadline, CallerAlreadyCancelledStartsAndCancelsTheOperation) {
    Race race;
    race.start(5.0, false, /*cancelFirst=*/true);
    EXPECT_EQ(race.result(), "cancelled");
    // The operation is started although the caller is already cancelled, and it is then cancelled
    // once like any other loser.
    EXPECT_EQ(race.started, 1);
    EXPECT_EQ(race.operationCancels, 1);
}

TEST(Deadline, AnOperationsOwnCancellationFailurePassesThrough) {
    Race race;
    race.start(5.0);
    // Here the caller is not cancelled: the failure comes from the operation and is delivered as
    // its ordinary outcome.
    race.answer(std::make_exception_ptr(SkyCancelled()));
    race.pump();
    EXPECT_EQ(race.result(), "cancelled");
    EXPECT_EQ(race.operationCancels, 1);
}

TEST(OnceResult, ManyThreadsOfferButOneOutcomeIsDeliveredOnce) {
    // Offers may come before or after the install below, and repeating the round gives both orders
    // a chance to occur.
    for (int round = 0; round < 50; ++round) {
        OnceResult<int> once;
        std::atomic<int> delivered{0};
        std::atomic<int> accepted{0};
        std::atomic<int> value{-1};
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&, i] {
                if (once.resume(i)) ++accepted;
            });
        }
        once.install([&](SkyOutcome<int> outcome) {
            ++delivered;
            value = std::get<int>(outcome);
        });
        // Delivery may happen on one of these threads, so the counts are read after all have
        // ended. A value still at -1 would mean that nothing arrived.
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(accepted, 1);
        EXPECT_EQ(delivered, 1);
        EXPECT_GE(value, 0);
    }
}

TEST(SkyTimeouts, StandardValuesAndDelay) {
    const SkyTimeouts standard = SkyTimeouts::standard();
    EXPECT_EQ(standard.fix, 10);
    EXPECT_EQ(standard.reverseGeocode, 5);
    EXPECT_EQ(standard.geocode, 8);
    EXPECT_EQ(standard.weather, 15);
    EXPECT_EQ(standard.tokenLifetime, 600);
    EXPECT_EQ(SkyTimeouts::delay(1.5), 1500ms);
    // Negative and NaN seconds become a zero delay, while 1.5 keeps its fraction as 1500 ms.
    EXPECT_EQ(SkyTimeouts::delay(-1), 0ns);
    EXPECT_EQ(SkyTimeouts::delay(std::nan("")), 0ns);
}

}  // namespace
}  // namespace tovren

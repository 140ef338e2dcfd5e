#pragma once
// The weather engine's waits, on its Asio strand: a race of a started
// operation against a timer and the awaiting coroutine's cancellation, and
// a spawned task that others can join. Internal to the engine and its
// tests; keep it out of other headers.
#include <asio.hpp>

#include <memory>
#include <optional>
#include <vector>

#include "weather/core/SkyDeadline.h"
#include "support/Queue.h"

namespace tovren::sky {

using Strand = asio::strand<asio::io_context::executor_type>;

// Starts an operation; its completion runs once on any thread.
template <typename T>
using Start = std::function<SkyCancel(std::function<void(SkyOutcome<T>)>)>;

template <typename T>
T unwrap(SkyOutcome<T> outcome) {
    if (auto* error = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*error);
    return std::move(std::get<T>(outcome));
}

// The race: the operation's value or failure, `timeoutError` when `limit`
// seconds pass first (no limit: no timer), or SkyCancelled when the awaiting
// coroutine is cancelled first (also when it already was). The losers are
// cancelled and their late outcomes dropped. The timer runs on `timers`.
template <typename T>
asio::awaitable<T> withDeadline(Queue& timers, std::optional<double> limit,
                                std::exception_ptr timeoutError, Start<T> operation) {
    // Cancellation is reported as SkyCancelled by the race itself, never as
    // Asio's own error at the next wait.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto once = std::make_shared<OnceResult<T>>();
    SkyCancel cancelOperation =
        operation([once](SkyOutcome<T> outcome) { once->resume(std::move(outcome)); });
    std::shared_ptr<CancelHandle> timer;
    if (limit) {
        timer = timers.asyncAfter(
            std::chrono::duration_cast<std::chrono::milliseconds>(SkyTimeouts::delay(*limit)),
            [once, timeoutError] { once->resume(timeoutError); });
    }
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        once->resume(std::make_exception_ptr(SkyCancelled()));
    }
    // Named, not a temporary of the co_await expression: GCC 12 destroys
    // such temporaries twice.
    auto initiation = [once](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            slot.assign([once](asio::cancellation_type) {
                once->resume(std::make_exception_ptr(SkyCancelled()));
            });
        }
        const auto executor = asio::get_associated_executor(handler);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        once->install([shared, executor, slot](SkyOutcome<T> result) mutable {
            asio::post(executor, [shared, slot, result = std::move(result)]() mutable {
                if (slot.is_connected()) slot.clear();
                (*shared)(std::move(result));
            });
        });
    };
    SkyOutcome<T> outcome =
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void(SkyOutcome<T>)>(
            std::move(initiation), asio::use_awaitable);
    if (cancelOperation) cancelOperation();
    if (timer) timer->cancel();
    co_return unwrap(std::move(outcome));
}

// A coroutine spawned on the strand that any number of coroutines can wait
// for; each receives the task's own value or failure. cancel() reaches the
// task's current wait. Touched only on the strand.
template <typename T>
class Task : public std::enable_shared_from_this<Task<T>> {
public:
    static std::shared_ptr<Task> spawn(const asio::any_io_executor& strand,
                                       asio::awaitable<T> body) {
        auto task = std::shared_ptr<Task>(new Task(strand));
        asio::co_spawn(strand, std::move(body),
                       asio::bind_cancellation_slot(
                           task->signal_.slot(), [task](std::exception_ptr error, T value) {
                               task->finish(error ? SkyOutcome<T>(cancellation(error))
                                                  : SkyOutcome<T>(std::move(value)));
                           }));
        return task;
    }

    void cancel() {
        if (!result_) signal_.emit(asio::cancellation_type::terminal);
    }

    asio::awaitable<T> wait() {
        auto self = this->shared_from_this();
        auto initiation = [self](auto handler) {
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            auto deliver = [shared, strand = self->strand_](SkyOutcome<T> result) {
                asio::post(strand, [shared, result = std::move(result)]() mutable {
                    (*shared)(std::move(result));
                });
            };
            if (self->result_) {
                deliver(*self->result_);
            } else {
                self->waiters_.push_back(std::move(deliver));
            }
        };
        SkyOutcome<T> outcome =
            co_await asio::async_initiate<const asio::use_awaitable_t<>, void(SkyOutcome<T>)>(
                std::move(initiation), asio::use_awaitable);
        co_return unwrap(std::move(outcome));
    }

private:
    // A task cancelled before its body first ran ends with Asio's own
    // "operation aborted"; it is reported like any other cancellation.
    static std::exception_ptr cancellation(std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::system_error& failure) {
            if (failure.code() == asio::error::operation_aborted) {
                return std::make_exception_ptr(SkyCancelled());
            }
        } catch (...) {
        }
        return error;
    }

    explicit Task(asio::any_io_executor strand) : strand_(std::move(strand)) {}

    void finish(SkyOutcome<T> outcome) {
        result_ = std::move(outcome);
        auto waiters = std::move(waiters_);
        for (auto& waiter : waiters) waiter(*result_);
    }

    asio::any_io_executor strand_;
    asio::cancellation_signal signal_;
    std::optional<SkyOutcome<T>> result_;
    std::vector<std::function<void(SkyOutcome<T>)>> waiters_;
};

}  // namespace tovren::sky

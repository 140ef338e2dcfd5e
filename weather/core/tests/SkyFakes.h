/*
 * Records what the engine asks of its collaborators and lets a test decide when the held requests
 * complete. The fakes pass completion callbacks to Held queues, which keep them in order of
 * arrival; a test waits for the engine's request with waitForCount, then calls answer, which runs
 * the callback on the test's own thread. Result works at the other end: it turns the engine's
 * completion callback into a future from which a test reads the value, the error or its code. Each
 * fake guards its own records with its own mutex, separate from the locks inside the queues.
 */
#pragma once
// Fakes of the weather engine's collaborators: an in-memory store, a location
// service and a geocoder that answer at once or hold requests until the test
// answers them, and a weather provider that records its calls. Waits on them
// are bounded so that a broken engine fails a test instead of hanging it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include "weather/core/SkyEngine.h"
#include "weather/core/SkyFailure.h"
#include "weather/core/SkyStore.h"
#include "weather/core/WeatherProviding.h"

namespace tovren::test {

using namespace std::chrono_literals;

// Waits (bounded) until `ready` holds, re-checked whenever `changed` is
// notified.
inline bool waitFor(std::mutex& mutex, std::condition_variable& changed,
                    const std::function<bool()>& ready) {
    std::unique_lock lock(mutex);
    // The predicate runs with the mutex held, so `ready` may read the guarded fields but must not
    // lock that mutex again. The result is false if 10 seconds pass and `ready` still does not
    // hold.
    return changed.wait_for(lock, 10s, ready);
}

class MemoryStore final : public SkyDataStore {
public:
    std::optional<std::string> load() override {
        std::lock_guard lock(mutex);
        return bytes;
    }
    void save(std::string_view data) override {
        std::lock_guard lock(mutex);
        // Thrown before anything changes, so a failed save keeps both the earlier document and the
        // count.
        if (failSaves) throw std::runtime_error("disk full");
        bytes = std::string(data);
        ++saves;
    }
    void backup(std::string_view data) override {
        std::lock_guard lock(mutex);
        // Neither failSaves nor the save count applies to backups.
        backupBytes = std::string(data);
    }
    std::string saved() {
        std::lock_guard lock(mutex);
        // A store without a document and one with an empty document both read as "" here; `bytes`
        // tells them apart.
        return bytes.value_or("");
    }

    std::mutex mutex;
    std::optional<std::string> bytes;
    std::optional<std::string> backupBytes;
    bool failSaves = false;
    int saves = 0;
};

// Requests held until the test answers them; cancelling one is recorded.
template <typename T>
class Held {
public:
    using Done = std::function<void(T)>;
    // The returned cancel function captures `this`, so the queue must outlive every cancel
    // function it hands out.
    SkyCancel add(Done done) {
        std::lock_guard lock(mutex_);
        // Shared by the queue and the cancel function, so cancelling still works after answer has
        // removed the entry from the queue.
        auto entry = std::make_shared<Entry>(Entry{std::move(done), false});
        entries_.push_back(entry);
        ++count_;
        changed_.notify_all();
        return [this, entry] {
            std::lock_guard lock(mutex_);
            // A cancelled entry keeps its place in the queue. With two requests held and the first
            // cancelled, the next answer still goes to the first, which lets a test deliver an
            // answer that comes too late.
            entry->cancelled = true;
            ++cancels_;
            changed_.notify_all();
        };
    }
    // Waits until `n` requests arrived in all.
    bool waitForCount(int n) {
        // Answering does not lower the count: after one answered request, the wait for the next
        // one needs n = 2.
        return waitFor(mutex_, changed_, [&] { return count_ >= n; });
    }
    bool waitForCancels(int n) {
        return waitFor(mutex_, changed_, [&] { return cancels_ >= n; });
    }
    // Answers the oldest request still held.
    void answer(T value) {
        std::shared_ptr<Entry> entry;
        {
            std::lock_guard lock(mutex_);
            // On an empty queue this records a failure and returns from answer, so front() is not
            // reached; the calling test carries on.
            ASSERT_FALSE(entries_.empty());
            entry = entries_.front();
            entries_.pop_front();
        }
        // Called after the lock is released, because the callback may make the engine add another
        // request to this same queue, which would otherwise deadlock.
        entry->done(std::move(value));
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }
    int cancels() {
        std::lock_guard lock(mutex_);
        return cancels_;
    }

private:
    struct Entry {
        Done done;
        bool cancelled;
    };
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<Entry>> entries_;
    int count_ = 0;
    int cancels_ = 0;
};

class FakeLocation final : public LocationProviding {
public:
    void status(std::function<void(SkyLocationStatus)> done) override {
        std::lock_guard lock(mutex);
        // The callback runs with the mutex held, so it must not call set() or status() on this
        // fake.
        done(current);
    }
    SkyCancel requestAuthorization(std::function<void(SkyAuthorization)> done) override {
        return authorizations.add(std::move(done));
    }
    SkyCancel requestFix(std::function<void(SkyOutcome<SkyCoordinate>)> done) override {
        return fixes.add(std::move(done));
    }
    void set(SkyLocationStatus status) {
        std::lock_guard lock(mutex);
        current = status;
    }

    std::mutex mutex;
    SkyLocationStatus current{true, SkyAuthorization::authorized};
    Held<SkyAuthorization> authorizations;
    Held<SkyOutcome<SkyCoordinate>> fixes;
};

class FakeGeocoder final : public Geocoding {
public:
    SkyCancel search(const std::string& query,
                     std::function<void(SkyOutcome<std::vector<SkyPlacemark>>)> done) override {
        {
            // Recorded before the request is queued, so that once searches.waitForCount(n)
            // succeeds the matching query is already there to read. The other recording fakes keep
            // the same order.
            std::lock_guard lock(mutex);
            queries.push_back(query);
        }
        return searches.add(std::move(done));
    }
    SkyCancel reverse(SkyCoordinate coordinate,
                      std::function<void(SkyOutcome<std::optional<SkyPlacemark>>)> done) override {
        {
            std::lock_guard lock(mutex);
            reversed.push_back(coordinate);
        }
        return reverses.add(std::move(done));
    }

    std::mutex mutex;
    std::vector<std::string> queries;
    std::vector<SkyCoordinate> reversed;
    Held<SkyOutcome<std::vector<SkyPlacemark>>> searches;
    Held<SkyOutcome<std::optional<SkyPlacemark>>> reverses;
};

class FakeProvider final : public WeatherProviding {
public:
    struct Call {
        SkyPlace place;
        SystemTime now;
        std::string macZone;
        std::optional<SkyStoredAttribution> stored;
    };
    Cancel fetch(const SkyPlace& place, SystemTime now, const std::string& macZone,
                 const std::optional<SkyStoredAttribution>& stored, Done done) override {
        {
            std::lock_guard lock(mutex);
            // The call keeps copies, so a test can inspect the arguments after the engine's own
            // objects have changed or gone.
            calls.push_back({place, now, macZone, stored});
        }
        return fetches.add(std::move(done));
    }

    std::mutex mutex;
    std::vector<Call> calls;
    Held<SkyWeatherOutcome> fetches;
};

// The outcome of one engine operation, waited for with a bound.
template <typename T>
class Result {
public:
    SkyEngine::Done<T> done() {
        return
            [promise = promise_](SkyOutcome<T> outcome) { promise->set_value(std::move(outcome)); };
    }
    // Ask this before outcome(), value(), code() or error() has taken the result, since get()
    // leaves the future without a state to wait on.
    bool ready() { return future_.wait_for(0s) == std::future_status::ready; }
    SkyOutcome<T>& outcome() {
        if (!taken_) {
            if (future_.wait_for(10s) != std::future_status::ready) {
                ADD_FAILURE() << "the operation did not complete";
                throw std::runtime_error("no outcome");
            }
            // A future gives up its value only once, so the outcome is kept here and later calls
            // return the same object.
            taken_ = future_.get();
        }
        return *taken_;
    }
    T value() {
        auto& o = outcome();
        if (auto* error = std::get_if<std::exception_ptr>(&o)) {
            try {
                std::rethrow_exception(*error);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "failed: " << e.what();
            }
            // The reason is already recorded as a test failure; throwing then ends the test, since
            // there is no T to return.
            throw std::runtime_error("no value");
        }
        return std::get<T>(o);
    }
    // The error code of a SkyFailure, "(value)" or "(other: what)".
    std::string code() {
        auto& o = outcome();
        auto* error = std::get_if<std::exception_ptr>(&o);
        if (!error) return "(value)";
        try {
            std::rethrow_exception(*error);
        } catch (const SkyFailure& failure) {
            return std::string(skyText(failure.code()));
        } catch (const std::exception& e) {
            return std::string("(other: ") + e.what() + ")";
        }
    }
    // Waits like outcome(), and returns null when the operation succeeded.
    std::exception_ptr error() {
        auto* error = std::get_if<std::exception_ptr>(&outcome());
        return error ? *error : nullptr;
    }

private:
    std::shared_ptr<std::promise<SkyOutcome<T>>> promise_ =
        std::make_shared<std::promise<SkyOutcome<T>>>();
    // Must stay declared after promise_: members are initialised in declaration order, and this
    // one comes from the promise.
    std::future<SkyOutcome<T>> future_ = promise_->get_future();
    std::optional<SkyOutcome<T>> taken_;
};

}  // namespace tovren::test

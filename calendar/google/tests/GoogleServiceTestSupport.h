/*
 * Turns the service's callback interface into blocking calls for tests. The rig points the OAuth
 * and API addresses at the fake server's base, then builds the service from that configuration, an
 * in-memory account store, a curl transport and recording hooks. Its calls go through await, which
 * holds the test thread until the completion delivers a value. The hooks append to two lists under
 * one mutex, and the accessors return copies taken under that same mutex.
 */
#pragma once
// A service wired to a fake Google on loopback, with the browser, the sleep
// and the random source in the test's hands.
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "calendar/google/CurlGoogleTransport.h"
#include "calendar/google/GoogleAccountStore.h"
#include "calendar/google/GoogleCalendarService.h"
#include "calendar/google/GoogleError.h"
#include "calendar/google/tests/FakeGoogle.h"

namespace tovren::google::testing {

// Waits for a completion (never for an effect on wall time alone).
template <class T, class Start>
T await(Start start) {
    // The completion shares ownership of the promise, so one that arrives after the 20 second
    // limit still finds a live object. It must be called once: a second set_value throws.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    start([promise](T value) { promise->set_value(std::move(value)); });
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "no completion";
        return T{};
    }
    return future.get();
}

// An empty result covers both no error and an exception of another type; only the pointer itself
// tells the two apart.
inline std::optional<GoogleError> googleErrorOf(const std::exception_ptr& error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const GoogleError& e) {
        return e;
    } catch (...) {
    }
    return std::nullopt;
}

struct ServiceRig {
    explicit ServiceRig(FakeGoogle::Handler handler,
                        std::optional<GoogleAccount> account = std::nullopt)
        : google(std::move(handler)),
          store(std::make_shared<MemoryGoogleAccountStore>(std::move(account))) {
        GoogleOAuthConfig config("test.apps.googleusercontent.com", std::nullopt);
        config.authorizeURL = google.base() + "/o/oauth2/v2/auth";
        config.tokenURL = google.base() + "/token";
        config.revokeURL = google.base() + "/revoke";
        config.apiBase = google.base() + "/calendar/v3";
        GoogleCalendarService::Hooks hooks;
        // The hooks keep the rig's address, so it has to stay in place; its mutex member already
        // rules out copying and moving.
        hooks.openBrowser = [this](const std::string& url) {
            std::lock_guard lock(mutex);
            opened.push_back(url);
        };
        hooks.zone = [] { return std::string("Europe/Berlin"); };
        hooks.random = [] { return 0.5; };
        // Records the delay and completes at once, so waits cost no test time. The lock ends
        // before done() because done() may lead to another sleep, and locking this mutex again on
        // the same thread would deadlock.
        hooks.sleep = [this](std::int64_t ms, std::function<void()> done) {
            {
                std::lock_guard lock(mutex);
                slept.push_back(ms);
            }
            done();
        };
        service = std::make_shared<GoogleCalendarService>(
            config, store, std::make_shared<CurlGoogleTransport>(), hooks);
    }

    Json status();
    Json connect();
    Json cancel();
    bool disconnect() {
        return await<bool>([&](auto done) { service->disconnect(done); });
    }
    GoogleCalendarService::Result events(std::string from, std::string to) {
        return await<GoogleCalendarService::Result>(
            [&](auto done) { service->events(from, to, done); });
    }
    std::vector<std::int64_t> sleeps() {
        std::lock_guard lock(mutex);
        return slept;
    }
    std::vector<std::string> browserOpened() {
        std::lock_guard lock(mutex);
        return opened;
    }

    FakeGoogle google;
    std::shared_ptr<MemoryGoogleAccountStore> store;
    std::shared_ptr<GoogleCalendarService> service;
    std::mutex mutex;
    std::vector<std::string> opened;
    std::vector<std::int64_t> slept;
};

}  // namespace tovren::google::testing

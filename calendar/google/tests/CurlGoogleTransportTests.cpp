/*
 * Runs CurlGoogleTransport against a FakeGoogle on the loopback interface and checks how answers
 * and failures come back. HTTP statuses must arrive as responses, while an oversized body and a
 * time-out must arrive as GoogleError values.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "calendar/google/CurlGoogleTransport.h"
#include "calendar/google/tests/FakeGoogle.h"
#include "calendar/google/tests/GoogleServiceTestSupport.h"

namespace tovren::google {
namespace {

using namespace testing;

// Turns the asynchronous send into a blocking call. The request is taken by value, so a test can
// change its url and send it again.
GoogleTransportResult sendTo(CurlGoogleTransport& transport, GoogleRequest request) {
    return await<GoogleTransportResult>([&](auto done) {
        transport.send(std::move(request), [done](GoogleTransportResult r) { done(r); });
    });
}

TEST(CurlGoogleTransport, AnswersComeBackAsTheyAre) {
    FakeGoogle google([](const FakeRequest& request) {
        if (request.path() == "/moved") return FakeAnswer{302, "", {{"Location", "/elsewhere"}}};
        // One byte over the limit, the smallest body that must be refused.
        if (request.path() == "/big")
            return FakeAnswer{200, std::string(CurlGoogleTransport::maxBodyBytes + 1, 'x')};
        return FakeAnswer{500, "broken", {{"Retry-After", "3"}}};
    });
    CurlGoogleTransport transport;
    GoogleRequest request;
    request.url = google.base() + "/moved";
    auto moved = sendTo(transport, request);
    ASSERT_TRUE(moved.response);
    EXPECT_EQ(moved.response->status, 302);
    request.url = google.base() + "/fails";
    auto failed = sendTo(transport, request);
    ASSERT_TRUE(failed.response);
    EXPECT_EQ(failed.response->status, 500);
    EXPECT_EQ(failed.response->body, "broken");
    EXPECT_EQ(failed.response->header("retry-after"), "3");
    // Shows that the 302 was handed back and not followed.
    for (const auto& seen : google.requests()) EXPECT_NE(seen.path(), "/elsewhere");

    request.url = google.base() + "/big";
    EXPECT_EQ(googleErrorOf(sendTo(transport, request).error),
              GoogleError(GoogleError::Kind::badAnswer));
}

TEST(CurlGoogleTransport, ATimeOutIsOffline) {
    // Declared before the server so that they outlive its thread, whose handler uses them.
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    FakeGoogle google([&](const FakeRequest&) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return release; });
        return FakeAnswer{200, "{}"};
    });
    CurlGoogleTransport transport;
    GoogleRequest request;
    request.url = google.base() + "/slow";
    // The handler waits until release is set, so these 100 ms always run out first.
    request.timeout = std::chrono::milliseconds(100);
    EXPECT_EQ(googleErrorOf(sendTo(transport, request).error),
              GoogleError(GoogleError::Kind::offline));
    {
        // Must happen before the test ends: the server's destructor joins its thread, which would
        // otherwise wait in the handler forever.
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
}

}  // namespace
}  // namespace tovren::google

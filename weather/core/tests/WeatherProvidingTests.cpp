// The provider contract: classifying failures into provider kinds, and the
// attribution reuse rules.
#include <gtest/gtest.h>

#include "weather/core/SkyFailure.h"
#include "weather/core/SkyHelpers.h"
#include "weather/core/WeatherProviding.h"

namespace tovren {
namespace {

using Kind = SkyWeatherProviderError::Kind;

// The kind is what a row varies; the text "x" is the same in all of them, so it cannot account for
// a different result.
std::exception_ptr network(HttpError::Kind kind) {
    return std::make_exception_ptr(SkyNetworkError(HttpError{kind, "x"}));
}

// An error of another kind that carries the underlying one.
std::exception_ptr wrapped(std::exception_ptr inner) {
    // std::throw_with_nested stores the exception being handled, so the inner error has to be
    // rethrown and caught before the outer one is thrown. `inner` must not be null, because
    // rethrowing a null pointer is undefined.
    try {
        std::rethrow_exception(inner);
    } catch (...) {
        try {
            std::throw_with_nested(std::runtime_error("outer"));
        } catch (...) {
            return std::current_exception();
        }
    }
}

TEST(SkyWeatherProviderError, Classify) {
    struct Case {
        const char* what;
        std::exception_ptr error;
        Kind kind;
    };
    // Transport errors about reaching the host count as offline, and so do the engine's own
    // time-out and offline codes. Other causes fall to server, including a plain runtime_error.
    // The two nested rows wrap the same outer error, so only the inner one can explain their
    // different kinds.
    const Case cases[] = {
        {"provider error", std::make_exception_ptr(SkyWeatherProviderError(Kind::quota)),
         Kind::quota},
        {"engine time-out", std::make_exception_ptr(SkyFailure(SkyErrorCode::timeout)),
         Kind::offline},
        {"engine offline", std::make_exception_ptr(SkyFailure(SkyErrorCode::offline)),
         Kind::offline},
        {"other engine code", std::make_exception_ptr(SkyFailure(SkyErrorCode::notFound)),
         Kind::server},
        {"timed out", network(HttpError::Kind::timedOut), Kind::offline},
        {"cannot connect", network(HttpError::Kind::cannotConnect), Kind::offline},
        {"connection lost", network(HttpError::Kind::connectionLost), Kind::offline},
        {"secure connection failed", network(HttpError::Kind::secureConnectionFailed),
         Kind::offline},
        {"too large", network(HttpError::Kind::tooLarge), Kind::server},
        {"bad URL", network(HttpError::Kind::badUrl), Kind::server},
        {"nested offline", wrapped(network(HttpError::Kind::cannotConnect)), Kind::offline},
        {"nested other", wrapped(network(HttpError::Kind::badUrl)), Kind::server},
        {"plain error", std::make_exception_ptr(std::runtime_error("x")), Kind::server},
    };
    // The rows share one assertion, so the streamed text is what names the failing one.
    for (const Case& c : cases) {
        EXPECT_EQ(SkyWeatherProviderError::classify(c.error), c.kind) << c.what;
    }
}

TEST(SkyAttributionPolicy, ReuseAndTimes) {
    const SystemTime now = *iso8601::parse("2026-03-10T00:00:00Z");
    const SkyAttribution service = SkyAttribution::service("Open-Meteo", "data:a", "data:b",
                                                           "https://open-meteo.com/en/terms");
    // Builds a stored attribution of a given age by writing the time `now - age` as text, the form
    // in which the policy receives it.
    const auto stored = [&](std::chrono::seconds age, SkyAttribution attribution) {
        return std::optional(SkyStoredAttribution{attribution, SkyISO::string(now - age)});
    };
    using std::chrono::seconds;
    // 604800 seconds is 7 * 86400, one week. At 604799 the stored attribution is still reused, at
    // exactly 604800 it no longer is, and an age of -1, a time in the future, is refused too.
    EXPECT_EQ(SkyAttributionPolicy::reusable(stored(seconds(604799), service), now), service);
    EXPECT_FALSE(SkyAttributionPolicy::reusable(stored(seconds(604800), service), now));
    EXPECT_FALSE(SkyAttributionPolicy::reusable(stored(seconds(-1), service), now));
    // One second old is fresh enough, so it is the attribution itself that gets refused here.
    EXPECT_FALSE(
        SkyAttributionPolicy::reusable(stored(seconds(1), SkyAttribution::openMeteo()), now));
    // The fallback ignores age: 9999999 seconds is more than 115 days.
    EXPECT_EQ(SkyAttributionPolicy::fallback(stored(seconds(9999999), service)), service);
    EXPECT_FALSE(SkyAttributionPolicy::fallback(std::nullopt));

    // An unchanged attribution keeps the time it was first obtained.
    const auto old = stored(seconds(3600), service);
    EXPECT_EQ(SkyAttributionPolicy::fetchedAt(service, old, now), old->fetchedAt);
    // A difference in one field is enough to restart the time.
    SkyAttribution changed = service;
    changed.markDark = "data:c";
    EXPECT_EQ(SkyAttributionPolicy::fetchedAt(changed, old, now), SkyISO::string(now));
    // At a full week even an unchanged attribution gets the new time; otherwise it would stay
    // expired after being obtained again.
    EXPECT_EQ(SkyAttributionPolicy::fetchedAt(service, stored(seconds(604800), service), now),
              SkyISO::string(now));
}

}  // namespace
}  // namespace tovren

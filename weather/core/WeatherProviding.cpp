/*
 * Sorts failures of a weather request into a few provider kinds, and decides how long a stored
 * attribution may be used. Classification rethrows the caught error and picks a kind by its type,
 * unwrapping nested errors until one is recognized. The attribution rules take the stored record
 * and the current time as arguments and keep no state. They share one age test, which fallback
 * alone leaves out.
 */
#include "weather/core/WeatherProviding.h"

#include "weather/core/SkyFailure.h"
#include "weather/core/SkyHelpers.h"

namespace tovren {

const char* SkyWeatherProviderError::what() const noexcept {
    switch (kind_) {
        case Kind::authorization:
            return "the weather service refused this application";
        case Kind::offline:
            return "the weather service cannot be reached";
        case Kind::quota:
            return "the weather quota is spent";
        case Kind::server:
            return "the weather service failed";
        case Kind::attributionUnavailable:
            return "the weather attribution is unavailable";
    }
    return "weather provider error";
}

SkyWeatherProviderError::Kind SkyWeatherProviderError::classify(const std::exception_ptr& error) {
    // Rethrowing a null pointer is undefined, so it is answered before the try block.
    if (!error) return Kind::server;
    try {
        std::rethrow_exception(error);
    } catch (const SkyWeatherProviderError& failure) {
        return failure.kind();
    } catch (const SkyFailure& failure) {
        // A stale revision counts as a server failure whatever its code; otherwise only timeout
        // and offline mean that the service was not reached.
        if (!failure.isStaleRev() &&
            (failure.code() == SkyErrorCode::timeout || failure.code() == SkyErrorCode::offline)) {
            return Kind::offline;
        }
        return Kind::server;
    } catch (const SkyNetworkError& failure) {
        return failure.isOffline() ? Kind::offline : Kind::server;
    } catch (const std::nested_exception& outer) {
        // This handler follows the specific ones, so a wrapper that is itself a known type is
        // judged by that type. Any other wrapper is judged by what it holds, level by level; one
        // that holds nothing is a server failure.
        if (const auto inner = outer.nested_ptr()) return classify(inner);
        return Kind::server;
    } catch (...) {
        return Kind::server;
    }
}

// The base is initialized before error_, so the message is copied out before the move empties the
// error.
SkyNetworkError::SkyNetworkError(HttpError error)
    : std::runtime_error(error.message.empty() ? "network failure" : error.message),
      error_(std::move(error)) {}

bool SkyNetworkError::isOffline() const {
    switch (error_.kind) {
        case HttpError::Kind::timedOut:
        case HttpError::Kind::cannotConnect:
        case HttpError::Kind::connectionLost:
        case HttpError::Kind::secureConnectionFailed:
            return true;
        default:
            return false;
    }
}

namespace SkyAttributionPolicy {
namespace {

bool young(const std::string& fetchedAt, SystemTime now) {
    const auto at = SkyISO::date(fetchedAt);
    if (!at) return false;
    const double age = std::chrono::duration<double>(now - *at).count();
    // The age is in seconds and must be from 0 up to, but not including, lifetime. An unreadable
    // time or one in the future, as after the clock was set back, counts as not young.
    return age >= 0 && age < lifetime;
}

}  // namespace

std::optional<SkyAttribution> reusable(const std::optional<SkyStoredAttribution>& stored,
                                       SystemTime now) {
    if (!stored || stored->attribution.kind != SkyAttribution::Kind::weatherkit)
        return std::nullopt;
    if (!young(stored->fetchedAt, now)) return std::nullopt;
    return stored->attribution;
}

// Ignores the age, so an attribution that reusable turns down as too old can still be had here.
std::optional<SkyAttribution> fallback(const std::optional<SkyStoredAttribution>& stored) {
    if (!stored || stored->attribution.kind != SkyAttribution::Kind::weatherkit)
        return std::nullopt;
    return stored->attribution;
}

std::string fetchedAt(const SkyAttribution& returned,
                      const std::optional<SkyStoredAttribution>& stored, SystemTime now) {
    // An unchanged attribution keeps its first time while young: stored at 10:00 and returned
    // again at 10:05, it stays at 10:00. Stamping it anew would restart its lifetime on every use,
    // and it would never grow old.
    if (stored && returned.kind == SkyAttribution::Kind::weatherkit &&
        stored->attribution == returned && young(stored->fetchedAt, now)) {
        return stored->fetchedAt;
    }
    return SkyISO::string(now);
}

}  // namespace SkyAttributionPolicy
}  // namespace tovren

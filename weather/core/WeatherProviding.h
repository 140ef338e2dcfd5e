#pragma once
// The contract between the weather engine and its forecast sources: the
// provider interface and its answer, the providers' error with the
// classification of any failure into its kinds, and the attribution reuse
// rules.
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "weather/core/SkyValues.h"
#include "support/HttpClient.h"
#include "support/Iso8601.h"

namespace tovren {

struct SkyWeatherPayload {
    std::vector<SkyDay> days;    // earliest first
    std::vector<SkyHour> hours;  // the rest of the machine-local day
    SkyAttribution attribution;
    bool operator==(const SkyWeatherPayload&) const = default;
};

class SkyWeatherProviderError : public std::exception {
public:
    enum class Kind { authorization, offline, quota, server, attributionUnavailable };
    explicit SkyWeatherProviderError(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    const char* what() const noexcept override;
    friend bool operator==(const SkyWeatherProviderError& a, const SkyWeatherProviderError& b) {
        return a.kind_ == b.kind_;
    }

    // Sorts any failure into a kind (never quota): provider errors stay as
    // they are; the engine's time-out and offline codes and the network
    // situations that mean "not reachable" are offline; a failure nested
    // inside another is judged by the inner one; everything else is server.
    static Kind classify(const std::exception_ptr& error);

private:
    Kind kind_;
};

// A failure of the network layer, carrying what the HTTP client reported.
class SkyNetworkError : public std::runtime_error {
public:
    explicit SkyNetworkError(HttpError error);
    const HttpError& error() const { return error_; }
    // Time-outs, connections that could not be made or broke off, names that
    // could not be resolved and failed secure connections.
    bool isOffline() const;

private:
    HttpError error_;
};

// One answer of a provider: the payload or the failure.
using SkyWeatherOutcome = std::variant<SkyWeatherPayload, std::exception_ptr>;

class WeatherProviding {
public:
    using Done = std::function<void(SkyWeatherOutcome)>;
    using Cancel = std::function<void()>;

    virtual ~WeatherProviding() = default;
    // Starts one forecast request for `place` at `now`; `macZone` is the
    // machine's zone, whose day bounds the hours. `done` runs once, on any
    // thread, unless the returned cancel runs first, after which it may
    // still run and its outcome is not used.
    virtual Cancel fetch(const SkyPlace& place, SystemTime now, const std::string& macZone,
                         const std::optional<SkyStoredAttribution>& storedAttribution,
                         Done done) = 0;
    // Without a stored attribution.
    Cancel fetch(const SkyPlace& place, SystemTime now, const std::string& macZone, Done done) {
        return fetch(place, now, macZone, std::nullopt, std::move(done));
    }
};

namespace SkyAttributionPolicy {
inline constexpr double lifetime = 604800;  // seconds
// The stored attribution when it is of the full kind and younger than the
// lifetime (an age from 0).
std::optional<SkyAttribution> reusable(const std::optional<SkyStoredAttribution>& stored,
                                       SystemTime now);
// The stored attribution of the full kind, whatever its age.
std::optional<SkyAttribution> fallback(const std::optional<SkyStoredAttribution>& stored);
// The stored time when the returned attribution equals the stored one and the
// stored one is still within its lifetime; else `now`.
std::string fetchedAt(const SkyAttribution& returned,
                      const std::optional<SkyStoredAttribution>& stored, SystemTime now);
}  // namespace SkyAttributionPolicy

}  // namespace tovren

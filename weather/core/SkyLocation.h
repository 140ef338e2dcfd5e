#pragma once
// How the weather engine finds places: the location service (is it on, may
// the application use it, one approximate fix) and the geocoder (search by
// text, name a coordinate), their values, and the rule that turns a geocoder
// result into a place's display name and region.
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "weather/core/SkyValues.h"

namespace tovren {

enum class SkyAuthorization { notDetermined, denied, restricted, authorized };

struct SkyLocationStatus {
    bool servicesEnabled = false;
    SkyAuthorization authorization = SkyAuthorization::notDetermined;
    SkyPermission permission() const;
    bool operator==(const SkyLocationStatus&) const = default;
};

struct SkyCoordinate {
    double lat = 0;
    double lon = 0;
    bool operator==(const SkyCoordinate&) const = default;
};

// A failed fix: the service refused this application, or anything else.
class SkyLocationFailure : public std::runtime_error {
public:
    enum class Kind { denied, unavailable };
    explicit SkyLocationFailure(Kind kind);
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

class SkyGeocodeFailure : public std::runtime_error {
public:
    enum class Kind { offline, notFound };
    explicit SkyGeocodeFailure(Kind kind);
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// The failure of a wait whose task was cancelled.
struct SkyCancelled : std::runtime_error {
    SkyCancelled() : std::runtime_error("cancelled") {}
};

struct SkyPlacemark {
    std::optional<std::string> locality;
    std::optional<std::string> administrativeArea;
    std::optional<std::string> country;
    std::optional<std::string> isoCountryCode;
    std::optional<std::string> timeZone;
    std::optional<SkyCoordinate> coordinate;

    struct Naming {
        std::string name;
        std::optional<std::string> region;
        bool operator==(const Naming&) const = default;
    };
    // The place's display lines: the locality, else the area, else the
    // country, else "Current location"; the region is the area (when it
    // differs from the locality) and the country code.
    Naming naming() const;
    bool operator==(const SkyPlacemark&) const = default;
};

// A request that is still running can be cancelled; its completion may then
// still run, and is not used.
using SkyCancel = std::function<void()>;

template <typename T>
using SkyOutcome = std::variant<T, std::exception_ptr>;

class LocationProviding {
public:
    virtual ~LocationProviding() = default;
    // Each completion runs once, on any thread.
    virtual void status(std::function<void(SkyLocationStatus)> done) = 0;
    // Asks the user when the permission is not decided yet; answers at once
    // otherwise. A cancelled request answers notDetermined.
    virtual SkyCancel requestAuthorization(std::function<void(SkyAuthorization)> done) = 0;
    // One fix; fails with SkyLocationFailure or, when cancelled, SkyCancelled.
    virtual SkyCancel requestFix(std::function<void(SkyOutcome<SkyCoordinate>)> done) = 0;
};

class Geocoding {
public:
    virtual ~Geocoding() = default;
    // At most 5 placemarks in the geocoder's order; fails with
    // SkyGeocodeFailure or SkyCancelled. An empty answer is not a failure.
    virtual SkyCancel search(const std::string& query,
                             std::function<void(SkyOutcome<std::vector<SkyPlacemark>>)> done) = 0;
    virtual SkyCancel reverse(
        SkyCoordinate coordinate,
        std::function<void(SkyOutcome<std::optional<SkyPlacemark>>)> done) = 0;
};

}  // namespace tovren

#pragma once
// Place search of this build: Open-Meteo's geocoding API (the first 5
// results). It has no reverse lookup: naming a coordinate answers no
// placemark, and the engine names a device fix "Current location" in the
// machine's zone.
#include <memory>

#include "weather/core/SkyLocation.h"
#include <nlohmann/json_fwd.hpp>

namespace tovren {

using Json = nlohmann::json;

class HttpClient;

class OpenMeteoGeocoder final : public Geocoding {
public:
    explicit OpenMeteoGeocoder(std::string base);
    ~OpenMeteoGeocoder() override;

    SkyCancel search(const std::string& query,
                     std::function<void(SkyOutcome<std::vector<SkyPlacemark>>)> done) override;
    SkyCancel reverse(SkyCoordinate coordinate,
                      std::function<void(SkyOutcome<std::optional<SkyPlacemark>>)> done) override;

    static std::string searchURL(const std::string& base, const std::string& query);
    // The placemarks of an answer, at most 5; throws SkyGeocodeFailure
    // (offline) when the answer does not read.
    static std::vector<SkyPlacemark> readResults(const Json& answer);

private:
    std::string base_;
    std::unique_ptr<HttpClient> http_;
};

}  // namespace tovren

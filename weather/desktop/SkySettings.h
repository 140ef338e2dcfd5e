#pragma once
// Where the weather pieces of this build reach their services: Open-Meteo's
// forecast and geocoding APIs, the attribution's marks and legal page. Read
// once from the bundle's information property list; a test run points them
// at loopback servers.
#include <filesystem>
#include <optional>
#include <string>

namespace tovren {

class BundleInfo;

struct SkySettings {
    // Empty: no forecast service (the bundle names the services).
    std::string forecastBase;
    std::string geocodingBase;
    std::string serviceName = "Open-Meteo";
    std::string markLightURL;
    std::string markDarkURL;
    std::string legalURL = "https://open-meteo.com/en/terms";
    // The application's data folder setting (TOVREN_DATA_DIR): the weather
    // document is kept in its "sky" folder; none: the application's own.
    std::optional<std::filesystem::path> dataDir;

    // The defaults above, each replaced by its bundle key when that key holds
    // a non-empty text: TovrenSkyForecastURL, TovrenSkyGeocodingURL,
    // TovrenSkyServiceName, TovrenSkyMarkLightURL, TovrenSkyMarkDarkURL,
    // TovrenSkyLegalURL.
    static SkySettings fromBundle(const BundleInfo& info);

    // Whether a forecast service is configured at all: the forecast base is
    // an http or https address.
    bool hasWeatherService() const;
};

}  // namespace tovren

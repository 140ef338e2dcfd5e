/*
 * Reads the service addresses and names from the bundle over built-in defaults, and decides from
 * the forecast address whether a weather service is configured.
 */
#include "weather/desktop/SkySettings.h"

#include "platform/BundleInfo.h"
#include "support/Url.h"

namespace tovren {

SkySettings SkySettings::fromBundle(const BundleInfo& info) {
    SkySettings settings;
    // A missing or empty key leaves the field alone, so without TovrenSkyServiceName the name
    // stays "Open-Meteo".
    const auto take = [&info](const char* key, std::string& field) {
        if (auto value = info.string(key); value && !value->empty()) field = *value;
    };
    take("TovrenSkyForecastURL", settings.forecastBase);
    take("TovrenSkyGeocodingURL", settings.geocodingBase);
    take("TovrenSkyServiceName", settings.serviceName);
    take("TovrenSkyMarkLightURL", settings.markLightURL);
    take("TovrenSkyMarkDarkURL", settings.markDarkURL);
    take("TovrenSkyLegalURL", settings.legalURL);
    return settings;
}

bool SkySettings::hasWeatherService() const {
    const auto parts = splitUrl(forecastBase);
    // The scheme alone is not enough; the address must also have an authority part.
    return parts && parts->hasAuthority && (parts->scheme == "https" || parts->scheme == "http");
}

}  // namespace tovren

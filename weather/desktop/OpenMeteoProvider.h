#pragma once
// The forecast source of this build: Open-Meteo's forecast API over the HTTP
// client. One fetch asks for the daily forecast (the first 10 days, in the
// place's zone) and the hourly one, keeps the hours from the request time to
// the end of the machine-local day, maps the WMO weather codes to the page's
// condition tokens, and adds the attribution: the service's name, its light
// and dark marks as PNG data URLs (each at most 50,000 bytes) and its legal
// page. An attribution once obtained is reused for a week.
//
// A serialized object: requests start and finish on its own queue, so the
// cached attribution is touched by one thread only.
#include <memory>
#include <optional>
#include <string>

#include "weather/core/WeatherProviding.h"
#include "weather/desktop/SkySettings.h"
#include <nlohmann/json_fwd.hpp>

namespace tovren {

using Json = nlohmann::json;

struct OpenMeteoFetch;

class OpenMeteoProvider final : public WeatherProviding,
                                public std::enable_shared_from_this<OpenMeteoProvider> {
public:
    static constexpr std::size_t maxMarkBytes = 50000;
    static constexpr std::size_t maxDays = 10;

    static std::shared_ptr<OpenMeteoProvider> make(SkySettings settings);
    ~OpenMeteoProvider() override;

    Cancel fetch(const SkyPlace& place, SystemTime now, const std::string& macZone,
                 const std::optional<SkyStoredAttribution>& storedAttribution, Done done) override;
    using WeatherProviding::fetch;

    // The request address for a place: daily and hourly values, unix times,
    // days in `dayZone`.
    static std::string forecastURL(const std::string& base, const SkyPlace& place,
                                   const std::string& dayZone);
    // The page's condition token for a WMO weather code.
    static std::string conditionToken(std::int64_t wmoCode);
    // Days and hours of a forecast answer; throws SkyWeatherProviderError
    // (server) when the answer does not read.
    static SkyWeatherPayload readForecast(const Json& answer, SystemTime now,
                                          const std::string& dayZone, const std::string& macZone);

private:
    explicit OpenMeteoProvider(SkySettings settings);
    void attribution(const std::shared_ptr<OpenMeteoFetch>& request, SkyWeatherPayload payload);
    // Both marks, the light one first; none when either cannot be had.
    void downloadAttribution(std::function<void(std::optional<SkyAttribution>)> done);
    // A PNG of at most maxMarkBytes as a data URL; none otherwise.
    void mark(const std::string& url, std::function<void(std::optional<std::string>)> done);
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tovren
